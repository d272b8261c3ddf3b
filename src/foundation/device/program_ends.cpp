/*
 * Ends the program in one of four ways: plain exit, reboot, power-off or stop of the main program.
 * Each path stops devices and threads where still needed, writes its last log lines and finishes
 * in end_process, with the power-off getting there through system_exit. Subsystems add their part
 * through one registered set of callbacks, and a callback that was not registered is skipped or
 * reads as "no". Order matters throughout: facts about restores and updates are read before steps
 * that may change them, and disks are synced before a shutdown is scheduled. A wait for the next
 * full minute also lives here, because a stop request can turn it into a program end.
 */
#include "foundation/device/program_ends.hpp"

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/device/browser_presence.hpp"
#include "foundation/device/environment_probes.hpp"
#include "foundation/device/restart_requests.hpp"
#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/process_end.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/process/stop_request.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/text/console.hpp"
#include "foundation/text/guarded.hpp"
#include "foundation/text/session_facts.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

std::string start_script() { return root_path("/home/pi/damvexkern.sh"); }

bool exists(const std::string& path) { return check_file_exists(path); }

CommandResult run_end_command(const std::vector<std::string>& argv) {
  return run_cmd(argv, {.clean_env = true, .timeout_s = end_command_timeout_s});
}

// The transient timer belongs to systemd and not to this process, so the shutdown still comes
// after the program has ended. systemd may delay a timer by up to a minute by default; an accuracy
// of 1 s keeps the 5 s close to true.
std::vector<std::string> timer_argv(std::string_view halt_or_reboot) {
  return {"systemd-run", "--on-active=5s", "--timer-property=AccuracySec=1s", "--timer-property=RandomizedDelaySec=0",
          "/sbin/shutdown", std::string(halt_or_reboot), "now"};
}

void log_lines(const std::string& prefix, const std::string& text) {
  for (const std::string& line : split_lines(text)) {
    if (!line.empty()) {
      attach_verboselog(prefix + line);
    }
  }
}

// The start script must stay executable, or systemd cannot start the program after the restart.
void keep_start_script_executable(const std::string& log_prefix) {
  const std::string path = start_script();
  if (!exists(path) || check_execute_permission(path)) {
    return;
  }
  chown_file("pi", path);
  chmod_file(path, "+x");
  attach_verboselog(log_prefix + path + " ausführbar gemacht");
}

// A failed sync is only logged; the end of the program goes on.
void sync_disks(const std::string& log_prefix) {
  const CommandResult r = run_end_command({"sync"});
  if (r.rc != 0) {
    attach_verboselog(log_prefix + " sync rc=" + std::to_string(r.rc) + " stderr: " + r.err);
  }
}

void cursor_on() { run_cmd({"setterm", "-cursor", "on"}, {.timeout_s = end_command_timeout_s}); }

void release_gpio() {
  run_logged([&] {
    platform().gpio.release();
  });
}

// A staged main program: a file beside the start script that begins with the script's name up to
// its first "." and carries the staging suffix.
bool main_program_update_pending() {
  // The search pattern comes out as "damvexkern*.~update" in /home/pi; one match is enough.
  const std::string script = "damvexkern.sh";
  return !list_files(root_path("/home/pi/" + script.substr(0, script.find('.')) + "*.~update")).empty();
}

bool is_root_context(std::string_view context) { return context == "root"; }

// Starts with an empty set, so the pointer is not null before registration. Callers take a shared
// pointer and run the callbacks from it; a set replaced meanwhile stays alive until they let go of
// it.
Guarded<std::shared_ptr<const ProgramEndSteps>>& registered_end_steps() {
  static Guarded<std::shared_ptr<const ProgramEndSteps>> steps{std::make_shared<const ProgramEndSteps>()};
  return steps;
}

std::shared_ptr<const ProgramEndSteps> steps() { return registered_end_steps().get(); }

void set_status_led(bool on) {
  if (const auto s = steps(); s->status_led) {
    s->status_led(on);
  }
}

void clear_web_commands(std::string_view caller) {
  if (const auto s = steps(); s->clear_pending_web_commands) {
    s->clear_pending_web_commands(caller);
  }
}

// Without a registered callback no restore counts as prepared, and the reboot goes on to install
// updates.
bool restore_is_prepared() {
  const auto s = steps();
  return s->restore_prepared && s->restore_prepared();
}

bool install_updates() {
  const auto s = steps();
  return s->install_staged_updates && s->install_staged_updates();
}

std::optional<std::string> pending_update_version() {
  const auto s = steps();
  return s->staged_program_version ? s->staged_program_version() : std::nullopt;
}

bool ble_loop_running() {
  const auto s = steps();
  return s->radio_loop_running && s->radio_loop_running();
}

void wait_for_worker_processes() {
  if (const auto s = steps(); s->wait_for_worker_processes) {
    s->wait_for_worker_processes();
  }
}

}  // namespace

// Replaces the whole set: a step left empty in the new one is gone, even if the earlier set had
// it.
void set_program_end_steps(ProgramEndSteps steps) {
  registered_end_steps().set(std::make_shared<const ProgramEndSteps>(std::move(steps)));
}

void system_exit() {
  run_logged([&] {
    delete_file(dateiname_browser_online());
    keep_start_script_executable("");
    // On the way from system_shutdown the stop sequence has already run; it is repeated here only
    // if the main program or the radio loop still counts as running.
    if (ausfuehrung_hauptprogramm.load() || ble_loop_running()) {
      geraete_und_threads_sicher_beenden();
    }
    attach_verboselog("[system_exit]: signalisiere reguläres Programmende per LED");
    try {
      // Plain sleeps: the cleared run flag would cut `pause` short and hide the blink.
      Clock& clock = platform().clock;
      for (int i = 0; i < exit_blinks; ++i) {
        set_status_led(true);
        clock.sleep(exit_blink_s);
        set_status_led(false);
        clock.sleep(exit_blink_s);
      }
    } catch (...) {
      rethrow_if_process_ended();
      attach_verboselog("[system_exit]: LED-Abschlussblinkfehler: " + current_failure_text());
    }
    // A blink that failed half-way may leave the LED lit, so it is put out once more. The block of
    // its own keeps a second failure from skipping the GPIO release and the sync below.
    run_logged([&] {
      set_status_led(false);
    });
    release_gpio();
    attach_verboselog("---------- Programmende ----------");
    attach_verboselog("");
    sync_disks("[system_exit]");
    cursor_on();
    std::cout << std::endl;
  });
  run_logged([&] {
    // A worker is no daemon: the program ends once it has; the reboot does not wait for it.
    wait_for_worker_processes();
  });
  // Stands outside the logged blocks, because the process has to end even when a step in them
  // failed.
  end_process(0);
}

void system_reboot() {
  run_logged([&] {
    clear_web_commands("system_reboot");
    // Decided before anything else changes: the stop sequence must not make a restore look absent.
    const bool restore_prepared = restore_is_prepared();
    geraete_und_threads_sicher_beenden();
    delete_file(dateiname_browser_online());

    // This and the version are read before install_updates, so they describe what was staged when
    // the reboot began.
    const bool update_pending = main_program_update_pending();
    const std::optional<std::string> pending_version = pending_update_version();
    bool replaced_now = false;
    if (restore_prepared) {
      attach_verboselog("[system_reboot]: vorbereiteter Restore aktiv; wartende Programmupdates werden nicht installiert");
    } else {
      replaced_now = install_updates();
    }
    // The marker is written when an update went in just now, or when the flag tells of one and no
    // main program was staged. With the flag set, a file staged and nothing installed, it is left
    // out, since the restart would not bring the new program.
    if (!restore_prepared && (replaced_now || (programm_update_flag.load() && !update_pending))) {
      try {
        writefile_reboot_alive(pending_version ? "Neustart nach Programmaktualisierung auf " + *pending_version
                                               : std::string("Neustart nach Programmaktualisierung"));
      } catch (...) {
        rethrow_if_process_ended();
        attach_verboselog("[system_reboot] Update-Neustartmarker konnte nicht geschrieben werden: " +
                          current_exception_text());
      }
    }
    if (!replaced_now) {
      keep_start_script_executable("[system_reboot] ");
    }

    attach_verboselog("[system_reboot] ---------- Programmende / REBOOT ----------");
    attach_verboselog("");
    sync_disks("[system_reboot]");
    if (interactive_session.load()) {
      cursor_on();
    }

    // The return code only tells whether the timer was set up. Any other value than 0 leads to the
    // direct shutdown below, which starts at once and not after 5 s.
    const CommandResult timer = run_end_command(timer_argv("-r"));
    if (timer.rc == 0) {
      attach_verboselog("[system_reboot] Reboot-Timer gestartet: OS-Shutdown beginnt in ca. 5 Sekunden");
    } else {
      attach_verboselog("[system_reboot] systemd-run rc=" + std::to_string(timer.rc));
      log_lines("[system_reboot] systemd-run stdout: ", timer.out);
      log_lines("[system_reboot] systemd-run stderr: ", timer.err);
      attach_verboselog("[system_reboot] systemd-run fehlgeschlagen -> Fallback: /sbin/shutdown -r now");
      const CommandResult direct = run_cmd({"/sbin/shutdown", "-r", "now"}, {.timeout_s = end_command_timeout_s});
      attach_verboselog("[system_reboot] shutdown rc=" + std::to_string(direct.rc));
      log_lines("[system_reboot] shutdown stdout: ", direct.out);
      log_lines("[system_reboot] shutdown stderr: ", direct.err);
    }
    std::cout << std::endl;
  });
  end_process(0);
}

void system_shutdown() {
  run_logged([&] {
    clear_web_commands("system_shutdown");
    geraete_und_threads_sicher_beenden();
    delete_file(dateiname_browser_online());
    // Unlike the reboot, the power-off installs also while a restore is prepared.
    install_updates();
    attach_verboselog("[system_shutdown] ---------- Programmende / SHUTDOWN ----------");
    attach_verboselog("");
    sync_disks("[system_shutdown]");
    // In a test installation no shutdown is scheduled, and only the program ends, through
    // system_exit.
    if (!beta_environment_flag.load()) {
      const CommandResult timer = run_end_command(timer_argv("-h"));
      if (timer.rc != 0) {
        attach_verboselog("[system_shutdown] systemd-run rc=" + std::to_string(timer.rc) + ": " +
                          (timer.err.empty() ? timer.out : timer.err));
        run_cmd({"/sbin/shutdown", "-h", "now"}, {.timeout_s = end_command_timeout_s});
      }
    }
  });
  // The timer is already counting here, so the blinking and the wait for workers in system_exit
  // run against its 5 s.
  system_exit();
}

// Ends the program without touching the operating system or installing updates. Any reason other
// than "CTRL-C" is logged as a service stop.
void hauptprogramm_beenden(std::string_view abort_reason) {
  run_logged([&] {
    const std::string line =
        abort_reason == "CTRL-C" ? "Programm mit CTRL-C normal beendet" : "Programm mit STOP SERVICE normal beendet";
    attach_bootlog(line);
    attach_verboselog(line);
    const bool show = !is_root_context(usercontext.get());
    if (interactive_session.load()) {
      std::cout << "\x1b[2J\x1b[H" << std::flush;
    }
    if (show) {
      locate("Devices werden ausgeschaltet und Prozesse beendet:", 1, 1);
      locate("BLE TP-Devices...........", 1, 2);
      locate("BLE Standard-Devices.....", 1, 3);
      locate("Relais-Devices...........", 1, 4);
    }
    geraete_und_threads_sicher_beenden();
    if (show) {
      // Rows 2 to 4 are the three device lines drawn above; they are marked only after the stop
      // sequence has returned for all of them together.
      for (int row = 2; row <= 4; ++row) {
        locate("ausgeschaltet", 32, row);
      }
      locate("", 1, 20);
    }
    release_gpio();
    attach_verboselog("---------- Programmende ----------");
    attach_verboselog("");
    cursor_on();
  });
  end_process(0);
}

void warte_auf_sekunde_00(int lt_sekunde, std::string_view context) {
  if (lt_sekunde == 0) {
    return;
  }
  // Second 20 gives 40 s. The outer "+ 60) % 60" is for values above 60, where the C++ remainder
  // turns negative: 75 gives -15 and then 45.
  const int wait_s = ((60 - lt_sekunde) % 60 + 60) % 60;
  const std::string line = "warte " + std::to_string(wait_s) + " Sekunden auf erste Auswertung";
  attach_verboselog(line);
  journalctl_log(line);
  if (!is_root_context(context)) {
    // The lambda does not come back, since hauptprogramm_beenden finishes in end_process; the loop
    // below therefore needs no exit of its own after calling it.
    const auto end_on_request = [] {
      journalctl_log("");
      std::cout << std::endl;
      hauptprogramm_beenden(shutdown_reason.get().value_or("STOP SERVICE"));
    };
    for (int elapsed = 0; elapsed < wait_s; ++elapsed) {
      if (shutdown_event.is_set()) {
        end_on_request();
      }
      // The carriage return redraws the bar in place; 3 of 10 seconds show as "###.......".
      std::cout << "\r[" << std::string(static_cast<std::size_t>(elapsed), '#')
                << std::string(static_cast<std::size_t>(wait_s - elapsed), '.') << "]" << std::flush;
      if (shutdown_event.wait(1.0)) {
        end_on_request();
      }
    }
    std::cout << "\r[" << std::string(static_cast<std::size_t>(wait_s), '#') << "]" << std::endl;
  } else {
    // Under root there is no bar, just one wait. A stop request cuts it short but does not end the
    // program here; the function returns as after a full wait.
    shutdown_event.wait(wait_s);
  }
  journalctl_log("");
}

}  // namespace damvex
