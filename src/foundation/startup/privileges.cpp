/*
 * Brings the process to root and opens NetworkManager to the service user before the start goes
 * on. ensure_privileges leads: a process that is neither root nor marked in its environment
 * replaces itself through sudo, pkexec or su, and the marker handed to the new image keeps it from
 * trying again. After that the polkit rule and the group membership are brought to the wanted
 * state, and the D-Bus client is checked last. The helpers report trouble by throwing Error;
 * ensure_privileges decides whether that ends the start or only leaves a warning.
 */
#include "foundation/startup/privileges.hpp"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/process_end.hpp"
#include "foundation/process/process_table.hpp"
#include "foundation/logs/user_accounts.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

constexpr std::string_view polkit_group = "netdev";

// The message is logged before end_process, since nothing after that call runs.
[[noreturn]] void end_start(const std::string& message) {
  run_guarded([&] {
    journalctl_log(message, "error");
  });
  end_process(1);
}

// Reads the exception being handled, so it belongs inside a catch block.
std::string exception_text() { return current_exception_text_or("unbekannter Fehler"); }

// Only the exact value "1" counts; an unset, empty or different value means not elevated.
bool is_elevated() {
  const char* v = std::getenv(damvex_elevated_variable);
  return v != nullptr && std::string_view(v) == "1";
}

// An inherited entry is dropped before the new one is added, so the variable stands in the list
// once and an old value cannot be found first. The prefix includes "=", which keeps variables
// whose names merely begin the same way.
std::vector<std::string> elevated_environment() {
  const std::string prefix = std::string(damvex_elevated_variable) + "=";
  std::vector<std::string> env;
  for (auto& entry : process_environment()) {
    if (!entry.starts_with(prefix)) {
      env.push_back(std::move(entry));
    }
  }
  env.push_back(prefix + "1");
  return env;
}

// With the error_code form of exists, a place that cannot be examined counts as absent instead of
// throwing.
std::optional<std::string> elevator(const std::string& name, std::string_view usual_place) {
  if (auto found = platform().processes.find_in_path(name)) {
    return found;
  }
  const std::string path = root_path(usual_place);
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    return path;
  }
  return std::nullopt;
}

// None means the file could not be opened; an empty file gives empty text.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// _ensure_polkit_rule also compares the installed file with this text, so a changed wording here
// rewrites the file and restarts polkit on the next run. The function returns YES for the four
// listed actions only and otherwise returns nothing, which leaves the decision to other rules and
// the defaults.
std::string polkit_rule_text(std::string_view user) {
  return "polkit.addRule(function(action, subject) {\n"
         "  if (subject.user == '" + std::string(user) + "' || subject.isInGroup('netdev')) {\n"
         "    if (action.id == 'org.freedesktop.NetworkManager.settings.modify.system' ||\n"
         "        action.id == 'org.freedesktop.NetworkManager.settings.modify.own'    ||\n"
         "        action.id == 'org.freedesktop.NetworkManager.settings.secrets'       ||\n"
         "        action.id == 'org.freedesktop.NetworkManager.network-control') {\n"
         "      return polkit.Result.YES;\n"
         "    }\n"
         "  }\n"
         "});\n";
}

// A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
// added and the word reopened: it's becomes 'it'\''s'. An empty word becomes '' and so survives as
// an argument.
std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

bool _is_root() { return platform().processes.effective_user_id() == 0; }

Elevators _resolve_elevators() {
  return {elevator("sudo", "/usr/bin/sudo"), elevator("pkexec", "/usr/bin/pkexec"), elevator("su", "/bin/su")};
}

void _reexec_as_root_binary() {
  // Handing the elevator /proc/self/exe itself would make it run its own image.
  std::error_code ec;
  // The link is resolved here, while /proc/self still means this program.
  const std::string exe = std::filesystem::read_symlink(root_path("/proc/self/exe"), ec).string();
  if (ec || exe.empty()) {
    throw Error("Programmdatei nicht bestimmbar (/proc/self/exe): " + ec.message());
  }
  std::vector<std::string> args = proc_cmdline("self");
  if (args.empty()) {
    // Without its arguments a restore start would come back as a normal start.
    throw Error("Befehlszeile nicht lesbar (/proc/self/cmdline)");
  }
  // The first entry is the name the program was called by; the resolved path takes its place.
  args.erase(args.begin());
  const Elevators tools = _resolve_elevators();
  std::string path;
  std::vector<std::string> argv;
  // sudo is preferred to pkexec. Both take the program and its arguments as separate words, so
  // nothing is quoted here.
  if (tools.sudo || tools.pkexec) {
    path = tools.sudo ? *tools.sudo : *tools.pkexec;
    argv = {path, exe};
    argv.insert(argv.end(), args.begin(), args.end());
  } else if (tools.su) {
    // su -c takes one string that a shell splits again, so each word is quoted: the argument a b
    // arrives as one argument, not two.
    std::string command = shell_quote(exe);
    for (const auto& a : args) {
      command += ' ';
      command += shell_quote(a);
    }
    path = *tools.su;
    argv = {path, "-c", command};
  } else {
    throw Error(
        "Keine Methode zur Rechteerhöhung gefunden (sudo/pkexec/su). Installiere 'sudo' (sudo apt-get install sudo) "
        "oder starte die Binary als root.");
  }
  // A successful exec does not come back, so reaching the throw means failure, and the text that
  // exec returns becomes the message.
  throw Error(platform().processes.exec(path, argv, elevated_environment()));
}

// An unknown group or user gives false, as an error does. For _ensure_polkit_rule this means that
// usermod is run once more rather than left out.
bool _in_group(std::string_view user, std::string_view group) {
  try {
    const auto gid = group_id_of(group);
    const auto ids = user_group_ids(user);
    return gid && ids && ids->count(*gid) != 0;
  } catch (...) {
    // Stands first in the handler so that a process end under way passes through instead of being
    // treated as an ordinary error.
    rethrow_if_process_ended();
    return false;
  }
}

// Can be repeated: when the rule text and the membership are already right, nothing is written and
// polkit is not restarted.
bool _ensure_polkit_rule(std::string_view user, std::string_view rule_path) {
  if (!_is_root()) {
    throw Error("ensure_polkit_rule() muss als root laufen.");
  }
  const std::string path = root_path(rule_path);
  const std::string wanted = polkit_rule_text(user);
  const std::optional<std::string> current = read_whole(path);
  bool changed = false;
  // Compared without outer white space, so a missing final newline causes no rewrite.
  if (!current || trim(*current) != trim(wanted)) {
    try {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      write_textfile_atomic(path, wanted);
      // Set explicitly so that a polkit daemon running under its own account can read the file,
      // whatever mode the write left.
      std::filesystem::permissions(path, std::filesystem::perms(0644));
    } catch (...) {
      rethrow_if_process_ended();
      throw Error("polkit-Regel konnte nicht geschrieben werden: " + exception_text());
    }
    changed = true;
  }
  if (!_in_group(user, polkit_group)) {
    // The "a" appends; with -G alone usermod would replace the user's other supplementary groups.
    _run({"usermod", "-aG", std::string(polkit_group), std::string(user)});
    changed = true;
  }
  if (changed) {
    // Without check a non-zero code from the restart is ignored, but a time-out or a missing
    // systemctl still throws.
    _run({"systemctl", "restart", "polkit"}, false);
  }
  return changed;
}

CommandResult _run(const std::vector<std::string>& command, bool check, double timeout_s) {
  if (command.empty() || command.front().empty()) {
    throw Error("leerer Befehl");
  }
  Processes& processes = platform().processes;
  ProcessSpec spec;
  spec.argv = command;
  // A name without a slash is looked up in the search path; one with a slash is used as given.
  if (command.front().find('/') == std::string::npos) {
    const auto found = processes.find_in_path(command.front());
    if (!found) {
      throw Error("No such file or directory: " + command.front());
    }
    spec.argv.front() = *found;
  }
  spec.env = process_environment();
  spec.timeout_s = timeout_s;
  const ProcessOutcome outcome = processes.run(spec);
  // A failed run and a time-out are ruled out before the exit code is looked at. With check off, a
  // non-zero code is handed back for the caller to judge.
  if (outcome.failure) {
    throw Error(*outcome.failure);
  }
  if (outcome.timed_out) {
    throw Error("Command timeout after " + seconds_text(timeout_s) + "s: " + join_words(command));
  }
  if (check && outcome.exit_code != 0) {
    throw Error("Command failed: " + join_words(command) + "\nrc=" + std::to_string(outcome.exit_code) + "\n" +
                trim(outcome.err));
  }
  return {outcome.out, outcome.err, outcome.exit_code};
}

void ensure_privileges(std::string_view user, bool enforce_polkit, bool require_dbus) {
  // A marked process that is still not root is not re-executed, which prevents an endless chain of
  // restarts. It goes on, and the polkit step then throws for lack of root and ends as a warning.
  if (!is_elevated() && !_is_root()) {
    try {
      _reexec_as_root_binary();
    } catch (...) {
      rethrow_if_process_ended();
      end_start(exception_text());
    }
  }
  if (enforce_polkit) {
    try {
      _ensure_polkit_rule(user);
    } catch (...) {
      rethrow_if_process_ended();
      run_guarded([&] {
        journalctl_log("polkit-Regel konnte nicht vollständig gesetzt werden: " + exception_text(), "warning");
      });
    }
  }
  if (require_dbus && !platform().system_bus.client_available()) {
    end_start("KRITISCH: D-Bus-Systembus-Client ist nicht verfügbar (NetworkManager nicht erreichbar); "
              "Quarnivo-Start wird abgebrochen.");
  }
}

}  // namespace damvex
