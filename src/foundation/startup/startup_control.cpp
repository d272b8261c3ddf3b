/*
 * Turns stop signals into a stop request on a thread of its own, and works out why the program
 * started so that the boot log gets one line about it. For the second task
 * write_start_reason_to_bootlog leads: it takes the start mode from systemd, /proc and script
 * names, lets the text of a watchdog marker file take precedence, and then records the session
 * kind and the line. The marker is deleted once read, so its reason serves a single start.
 */
#include "foundation/startup/startup_control.hpp"

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "foundation/device/version.hpp"
#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/process/process_table.hpp"
#include "foundation/process/stop_request.hpp"
#include "foundation/settings/config_read_results.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/session_facts.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// Lives until the process ends; only a test joins it.
std::thread* signal_thread = nullptr;

// Also the pattern by which write_start_reason_to_bootlog recognises update texts from the marker
// file; with a changed wording, markers written in the old one would no longer get the running
// version.
constexpr std::string_view update_message = "Neustart nach Programmaktualisierung";
constexpr std::string_view watchdog_message = "Systemstart nach Watchdog Check";
constexpr std::string_view script_extension = ".sh";
// Start-script search up the parent chain.
constexpr int parent_chain_steps = 30;
// Applies per query; a systemd start makes up to two, so a hanging systemctl delays it by about
// two seconds.
constexpr double systemctl_timeout_seconds = 1.0;

// Any signal other than SIGINT is reported as a service stop.
void note_stop_request(int sig) { stopp_anfordern(sig == SIGINT ? "CTRL-C" : "STOP SERVICE"); }

// Leaves the loop when the wait returns no signal or the process is ending. Any other exception is
// logged and the wait resumes, so one failure does not cost the program its reaction to later stop
// signals.
void signal_thread_body(Processes& processes, ClockParticipation participation) {
  participation.bind();
  while (true) {
    try {
      const std::optional<int> sig = processes.wait_stop_signal();
      if (!sig) {
        return;
      }
      note_stop_request(*sig);
    } catch (const ProcessEnded&) {
      return;
    } catch (...) {
      attach_exception();
    }
  }
}

// under_systemd can be true without a unit, when only the environment shows it; the caller's unit
// name is then used.
struct SystemdFacts {
  bool under_systemd = false;
  std::optional<std::string> cgroup_unit;
};

SystemdFacts systemd_facts() {
  SystemdFacts facts;
  // systemd sets this variable for the services it starts, so it serves as evidence even when no
  // control group path names a service.
  facts.under_systemd = !env_text("INVOCATION_ID").empty();
  for (const auto& path : proc_cgroup_paths("self")) {
    if (path.find(".service") == std::string::npos) {
      continue;
    }
    facts.under_systemd = true;
    // The innermost service: the last component that names one.
    std::filesystem::path p(path);
    // Walks from the end of the path: "/system.slice/a.service/b" gives "a.service". A component
    // that only contains ".service" in its middle sets no unit.
    for (auto it = p.end(); it != p.begin();) {
      --it;
      if (it->string().ends_with(".service")) {
        facts.cgroup_unit = it->string();
        break;
      }
    }
    // The first path that mentions a service decides; later ones are not examined.
    break;
  }
  return facts;
}

// A monotonic systemd timestamp of the unit in seconds; none when systemctl is missing, fails,
// takes too long or has no value.
std::optional<double> unit_timestamp_seconds(const std::string& unit, const std::string& property) {
  const CommandResult r = run_cmd({"systemctl", "show", unit, "-p", property, "--value"},
                                  {.timeout_s = systemctl_timeout_seconds});
  // systemd reports 0 for a moment that has not occurred, so 0 is no value here rather than a
  // start at boot.
  if (r.rc != 0 || r.out.empty() || r.out == "0") {
    return std::nullopt;
  }
  unsigned long long us = 0;
  const auto [end, ec] = std::from_chars(r.out.data(), r.out.data() + r.out.size(), us);
  // The whole output must be a number; "12x" is refused instead of being read as 12.
  if (ec != std::errc() || end != r.out.data() + r.out.size()) {
    return std::nullopt;
  }
  // systemd gives microseconds: 42500000 becomes 42.5.
  return static_cast<double>(us) / 1000000.0;
}

// This process and its parents, as far as they can be read.
std::vector<int> parent_chain() {
  // The process itself comes first, so its own command line is searched before those of its
  // parents.
  std::vector<int> chain{platform().processes.own_pid()};
  for (int step = 0; step < parent_chain_steps; ++step) {
    const auto parent = proc_parent_pid(std::to_string(chain.back()));
    // Process 1 and an unreadable parent end the chain; what was found so far is still returned.
    if (!parent || *parent <= 1) {
      break;
    }
    chain.push_back(*parent);
  }
  return chain;
}

std::string seconds_or_unknown(const std::optional<double>& s) {
  return s ? float_text(*s) + " s" : std::string("unbekannt");
}

}  // namespace

// A second call does nothing while the thread exists.
void install_shutdown_signal_handlers() {
  if (signal_thread != nullptr) {
    return;
  }
  Processes& processes = platform().processes;
  // A new thread inherits the signal mask of its creator, so the signals are blocked before the
  // thread is created.
  processes.block_stop_signals();
  // The clock participation is obtained here, on the calling thread, and bound by the new thread
  // as its first step.
  signal_thread = new std::thread(signal_thread_body, std::ref(processes), platform().clock.participate("signal"));
}

// Blocks until the signal thread has left its loop. Clearing the pointer afterwards lets the
// handlers be installed again.
void join_shutdown_signal_thread() {
  if (signal_thread == nullptr) {
    return;
  }
  signal_thread->join();
  delete signal_thread;
  signal_thread = nullptr;
}

// The switch has no default label, so a compiler can warn when a new mode is not handled; a value
// outside the list falls through to "other".
std::string_view start_mode_value(StartMode mode) {
  switch (mode) {
    case StartMode::AUTOSTART_AFTER_POWERCYCLE:
      return "autostart_after_powercycle";
    case StartMode::MANUAL_SYSTEMD_START:
      return "manual_systemd_start";
    case StartMode::MANUAL_BIN_SH:
      return "manual_bin_sh";
    case StartMode::MANUAL_SCRIPT:
      return "manual_script";
    case StartMode::OTHER:
      break;
  }
  return "other";
}

// Evidence of systemd settles the matter first; the script searches run only without it. Among
// those, the named start script in the process chain outranks a script name in the program's own
// arguments.
StartInfo detect_damvex_start_mode(std::string_view unit_name, double boot_autostart_window_s,
                                   std::string_view manual_sh_name, std::string_view script_prefix) {
  StartInfo info;
  const std::optional<double> since_boot = proc_start_seconds("self");

  const SystemdFacts systemd = systemd_facts();
  if (systemd.under_systemd) {
    const std::string unit = systemd.cgroup_unit.value_or(std::string(unit_name));
    // Three sources are tried in turn: start of the main process, activation of the unit, and this
    // process's own start time. All are counted from boot, so each can be compared with the
    // window, and source keeps the one used for the details text.
    std::optional<double> reference = unit_timestamp_seconds(unit, "ExecMainStartTimestampMonotonic");
    std::string source = "ExecMainStartTimestampMonotonic";
    if (!reference) {
      reference = unit_timestamp_seconds(unit, "ActiveEnterTimestampMonotonic");
      source = "ActiveEnterTimestampMonotonic";
    }
    if (!reference) {
      reference = since_boot;
      source = "/proc/self/stat";
    }
    // The limit itself still counts as autostart. With a window of 120 s, a start at 45 s is an
    // autostart and one at 300 s a manual service start; an unknown time is also taken as manual.
    const bool autostart = reference && *reference <= boot_autostart_window_s;
    info.mode = autostart ? StartMode::AUTOSTART_AFTER_POWERCYCLE : StartMode::MANUAL_SYSTEMD_START;
    info.details = "systemd-Start der Unit " + unit + ", " + seconds_or_unknown(reference) + " nach Systemstart (" +
                   source + ", Fenster " + float_text(boot_autostart_window_s) + " s)";
    info.watch_path = std::string(manual_sh_name);
    info.systemd_unit = unit;
    info.started_since_boot_s = reference;
    // False for both systemd modes, MANUAL_SYSTEMD_START included: the flag separates service
    // starts from all others, not autostarts from manual ones.
    info.manual_start = false;
    return info;
  }

  info.started_since_boot_s = since_boot;
  info.manual_start = true;
  for (const int pid : parent_chain()) {
    const std::string cmdline = join_words(proc_cmdline(std::to_string(pid)));
    // Searches the whole command line, so the script name also counts as an argument of a shell.
    // An empty name would match at the first process.
    if (cmdline.find(manual_sh_name) != std::string::npos) {
      info.mode = StartMode::MANUAL_BIN_SH;
      info.details = "Startskript " + std::string(manual_sh_name) + " in der Prozesskette (PID " +
                     std::to_string(pid) + ")";
      info.watch_path = std::string(manual_sh_name);
      return info;
    }
  }
  // No interpreter runs the program, so only a script name of its own can show a script start.
  for (const auto& arg : proc_cmdline("self")) {
    const std::string base = base_name(arg);
    if (base.starts_with(script_prefix) && base.ends_with(script_extension)) {
      info.mode = StartMode::MANUAL_SCRIPT;
      info.details = "direkter Start des Programmskripts " + base;
      info.watch_path = base;
      return info;
    }
  }
  info.mode = StartMode::OTHER;
  info.details = "weder systemd noch Startskript noch Programmskript erkannt";
  return info;
}

std::string map_startmode_to_bootlog_text(const StartInfo& info) {
  switch (info.mode) {
    case StartMode::AUTOSTART_AFTER_POWERCYCLE:
      return "automatischer Programmstart nach PowerCycle";
    case StartMode::MANUAL_SYSTEMD_START:
      return "manueller Programmstart als Dienst";
    case StartMode::MANUAL_BIN_SH:
      return "manueller Programmstart über Bin-Datei";
    case StartMode::MANUAL_SCRIPT:
      return "manueller Programmstart über Programmskript";
    case StartMode::OTHER:
      break;
  }
  return "Programmstart (unbekannt)";
}

// None means that there is no marker. An existing marker yields a text in any case, if need be the
// standard watchdog message.
std::optional<std::string> detect_boot_message_from_watchdog_marker(const std::string& path) {
  if (!check_file_exists(path)) {
    return std::nullopt;
  }
  std::string message;
  // In the web root: a link or hard link planted there must not bring another file's first line
  // into the boot log, which the web server shows.
  std::string reason;
  std::optional<std::string> text;
  // A refused or unreadable file leaves text empty, which leads to the standard message below.
  if (const UniqueFd fd = open_for_web_copy(path, reason)) {
    text = read_all(fd.get(), reason, status_file_cap);
  }
  if (text) {
    // Only the first line is used; without a line break that is the whole text. It is decoded
    // first so that trailing white space is removed by whole characters, not by bytes.
    std::u32string code_points = decode_utf8(text->substr(0, text->find('\n')));
    while (!code_points.empty() && is_white_space(code_points.back())) {
      code_points.pop_back();
    }
    message = encode_utf8(code_points);
  }
  if (message.empty()) {
    message = watchdog_message;
  }
  // Deleted even when its content was unusable, so that the next start is not put down to the same
  // event.
  delete_file(path);
  return message;
}

std::string write_start_reason_to_bootlog(const std::string& marker_path, std::string_view unit_name,
                                          std::string_view manual_sh_name, std::string_view script_prefix,
                                          double boot_autostart_window_s) {
  const StartInfo info = detect_damvex_start_mode(unit_name, boot_autostart_window_s, manual_sh_name, script_prefix);
  std::optional<std::string> message = detect_boot_message_from_watchdog_marker(marker_path);
  // Without a marker the text follows from the start mode.
  if (!message) {
    const std::string previous = startup_previous_program_version.get();
    // An update is assumed only for an autostart with a known previous version that differs from
    // the running one. After an update, a manual start keeps its ordinary text.
    if (info.mode == StartMode::AUTOSTART_AFTER_POWERCYCLE && !previous.empty() && previous != version) {
      message = std::string(update_message);
    } else {
      message = map_startmode_to_bootlog_text(info);
    }
  }
  // The installer writes the version it installed; the running one is what counts.
  if (*message == update_message || message->starts_with(std::string(update_message) + " auf ")) {
    // A text ending in "auf 2.0" while 2.1 runs is rebuilt to end in "auf 2.1"; a bare update
    // message gets the version added.
    message = std::string(update_message) + " auf " + version;
  }
  // Follows the detected mode even when the message came from the marker.
  sitzungsart_festlegen(info.manual_start);
  attach_bootlog(*message);
  return *message;
}

}  // namespace damvex
