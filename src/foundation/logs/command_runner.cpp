/*
 * Runs external programs from lists of words and turns the outcome, a failed start included, into
 * a CommandResult. The program is first looked up in the path, then put behind sudo when the
 * process is not root, then given an environment chosen by its name, and handed to the platform's
 * processes. An outer guard converts exceptions into results, except the one that ends the
 * process. Command texts are split into words here, so no shell interprets them.
 */
#include "foundation/logs/command_runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "foundation/logs/file_helpers.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/session_facts.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace damvex {

const std::set<std::string, std::less<>> SYSTEMTOOLS_CLEAN_ENV = {
    "apt",        "apt-cache",  "apt-get",   "blkid",       "bluetoothctl",   "btmgmt",      "chronyc",
    "curl",       "dig",        "dpkg",      "e2fsck",      "fdisk",          "fsck",        "git",
    "halt",       "hciconfig",  "hcitool",   "host",        "hostnamectl",    "hwclock",     "ifconfig",
    "ip",         "iw",         "journalctl", "localectl",  "loginctl",       "lsmod",       "modprobe",
    "mount",      "nmcli",      "ntpdate",   "openssl",     "parted",         "ping",        "poweroff",
    "raspi-config", "reboot",   "resolvectl", "rfkill",     "rsync",          "scp",         "shutdown",
    "sntp",       "ssh",        "sync",      "systemctl",   "systemd-resolve", "systemd-run", "timedatectl",
    "tracepath",  "traceroute", "tune2fs",   "umount",      "wget",
};

namespace {

// The dynamic loader's variables; the program has no packaging run-time of its own.
constexpr std::string_view loader_variables[] = {"LD_LIBRARY_PATH", "LD_PRELOAD"};
// Tools whose output is parsed, so it must not be translated (a German `rfkill` says "ja" where
// the Bluetooth preparation looks for "yes", and would let a block go unseen).
constexpr std::string_view c_locale_tools[] = {"bluetoothctl", "btmgmt", "hciconfig", "iw",
                                               "modprobe",     "nmcli",  "rfkill",    "systemctl"};

// An entry without "=" counts as a name as a whole, since substr then takes everything. The view
// points into the entry and is valid only as long as that is unchanged.
std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> cleaned_environment(const std::string& program) {
  std::vector<std::string> env;
  bool c_locale = false;
  for (auto t : c_locale_tools) {
    c_locale = c_locale || program == t;
  }
  for (auto& entry : process_environment()) {
    const std::string_view name = variable_name(entry);
    bool drop = false;
    for (auto v : loader_variables) {
      drop = drop || name == v;
    }
    // The inherited values must go before the new ones are added, or the child would get two
    // entries of the same name.
    if (c_locale && (name == "LC_ALL" || name == "LANG")) {
      drop = true;
    }
    if (!drop) {
      env.push_back(std::move(entry));
    }
  }
  if (c_locale) {
    env.emplace_back("LC_ALL=C");
    env.emplace_back("LANG=C");
  }
  return env;
}

CommandResult failure(std::string_view text) { return {"", "EXCEPTION: " + std::string(text), rc_runner_failure}; }

CommandResult run_cmd_unguarded(const std::vector<std::string>& command, const RunOptions& options) {
  if (command.empty() || command.front().empty()) {
    return failure("leerer Befehl");
  }
  Processes& processes = platform().processes;
  std::vector<std::string> words = command;
  // A name with a slash is taken as a path and not searched for.
  if (words.front().find('/') == std::string::npos) {
    auto found = processes.find_in_path(words.front());
    if (!found) {
      return failure("No such file or directory: " + words.front());
    }
    words.front() = *found;
  }
  // The program is resolved before this, so sudo gets the path found here. With -n it fails
  // instead of waiting for a password nobody can type.
  if (!usercontext_is_root.load()) {
    auto sudo = processes.find_in_path("sudo");
    if (!sudo) {
      return failure("No such file or directory: sudo");
    }
    words.insert(words.begin(), {*sudo, "-n"});
  }
  // Without root the words are sudo, -n, program, so the program is at index 2: for "/usr/bin/sudo
  // -n /usr/sbin/iw dev" the name is "iw".
  const std::string program = base_name(words[usercontext_is_root.load() ? 0 : 2]);
  // A listed system tool is cleaned even when the caller sets clean_env to false; the option can
  // only add programs.
  const bool clean = SYSTEMTOOLS_CLEAN_ENV.count(program) != 0 || options.clean_env.value_or(false);

  ProcessSpec spec;
  spec.argv = std::move(words);
  spec.env = clean ? cleaned_environment(program) : process_environment();
  // Applied last and to both kinds of environment, so a name listed here also removes an LC_ALL or
  // LANG set by the cleaning.
  std::erase_if(spec.env, [&](const std::string& entry) {
    return std::find(options.remove_env.begin(), options.remove_env.end(), variable_name(entry)) !=
           options.remove_env.end();
  });
  spec.stdin_data = options.stdin_text;
  spec.timeout_s = options.timeout_s;
  spec.detached = options.detached;
  ProcessOutcome outcome = processes.run(spec);
  if (outcome.failure) {
    return failure(*outcome.failure);
  }
  // Nobody waits for a detached child, so there is no exit code to pass on; 0 says only that it
  // started.
  if (options.detached) {
    return {"", "", 0};
  }
  // Output collected before the time-out is not returned.
  if (outcome.timed_out) {
    return {"", "TIMEOUT after " + seconds_text(options.timeout_s.value_or(0)) + "s", rc_timeout};
  }
  return {trim(repair_utf8(outcome.out)), trim(repair_utf8(outcome.err)), outcome.exit_code};
}

}  // namespace

std::vector<std::string> process_environment() {
  std::vector<std::string> env;
  // The array ends with a null pointer, and environ itself can be null once the environment was
  // cleared.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  return env;
}

std::string seconds_text(double seconds) {
  // The bound keeps the cast within long long: 5.0 gives "5", while 2.5 and 1e20 go to float_text.
  // Infinity equals its own floor, hence the check for finite values.
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<long long>(seconds));
  }
  return float_text(seconds);
}

CommandResult run_cmd(const std::vector<std::string>& command, const RunOptions& options) {
  try {
    // ProcessEnded has to be caught before the general handlers, which would turn the end of the
    // process into an ordinary rc 125.
    return run_cmd_unguarded(command, options);
  } catch (const ProcessEnded&) {
    throw;
  } catch (const std::exception& e) {
    return failure(e.what());
  } catch (...) {
    return failure("unbekannter Fehler");
  }
}

void drop_bundler_env_for_children() {
  for (auto v : loader_variables) {
    ::unsetenv(std::string(v).c_str());
  }
}

std::vector<std::string> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from the word's text, so that empty quotes still give a word: a "" 'b c'\d becomes
  // "a", "" and "b cd".
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) {
        words.push_back(std::move(word));
        // A moved-from string has no specified content, so it is cleared before the next word.
        word.clear();
        in_word = false;
      }
      ++i;
    } else if (c == '\'') {
      in_word = true;
      // Nothing is escaped within single quotes. Without a closing quote the rest of the text
      // belongs to the word.
      const auto end = text.find('\'', i + 1);
      const auto stop = end == std::string_view::npos ? text.size() : end;
      word.append(text.substr(i + 1, stop - i - 1));
      i = stop + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      while (i < text.size() && text[i] != '"') {
        // Within double quotes a backslash escapes only these four characters; before others,
        // except a newline, it stays in the word.
        if (text[i] == '\\' && i + 1 < text.size() &&
            (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$' || text[i + 1] == '`')) {
          word += text[i + 1];
          i += 2;
        } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
          i += 2;
        } else {
          word += text[i++];
        }
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 < text.size()) {
        // A backslash before a newline joins the lines: both vanish and no word begins. At the
        // very end of the text a lone backslash is dropped.
        if (text[i + 1] != '\n') {
          in_word = true;
          word += text[i + 1];
        }
        i += 2;
      } else {
        ++i;
      }
    } else {
      in_word = true;
      word += c;
      ++i;
    }
  }
  // The last word has no blank after it to close it.
  if (in_word) {
    words.push_back(std::move(word));
  }
  return words;
}

void os_run_silent(std::string_view command_text) { os_run_silent(split_shell_words(command_text)); }

void os_run_silent(const std::vector<std::string>& command) { (void)run_cmd(command); }

}  // namespace damvex
