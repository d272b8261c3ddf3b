#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace damvex {

// The subsystems' parts of the program's ends; the composition of the program registers them at
// start-up. A part left empty does nothing (answers false or none).
struct ProgramEndSteps {
  std::function<void(bool on)> status_led;  // the exit blink
  // Deletes the pending web commands before a reboot or power-off; the argument names the end.
  std::function<void(std::string_view end)> clear_pending_web_commands;
  std::function<bool()> restore_prepared;                              // a restore waits for the reboot
  std::function<bool()> install_staged_updates;                        // true: the program file was replaced
  std::function<std::optional<std::string>()> staged_program_version;  // of a staged main program
  std::function<bool()> radio_loop_running;                            // the BLE loop still runs
  std::function<void()> wait_for_worker_processes;                     // the regular end waits for them
};
void set_program_end_steps(ProgramEndSteps steps);

// The time limit of each end's own command (sync, shutdown, setterm), and the exit blink.
inline constexpr double end_command_timeout_s = 5.0;
inline constexpr int exit_blinks = 10;
inline constexpr double exit_blink_s = 0.12;

// The ends of the program. Each runs the stop sequence and finishes in the one process end; none
// returns.

// The regular end: stop sequence, the exit blink, LED off, GPIO released, then it waits for a live
// worker process, exit code 0.
[[noreturn]] void system_exit();
// Reboots the device: pending web commands go, staged updates are installed unless a restore is
// prepared, a systemd timer reboots 5 s later, and the process ends at once with code 0.
[[noreturn]] void system_reboot();
// Powers the device off: pending web commands go, staged updates are installed, a systemd timer
// powers off 5 s later (not in a test installation), then `system_exit`.
[[noreturn]] void system_shutdown();
// The orderly end after a stop request; `abort_reason` is "CTRL-C" (SIGINT) or the reason of any
// other request ("STOP SERVICE").
[[noreturn]] void hauptprogramm_beenden(std::string_view abort_reason = "CTRL-C");

// The start-up's last step: waits for second 00 of the minute, ending the program in order when a
// stop is requested during an interactive wait, and cutting a root wait short.
void warte_auf_sekunde_00(int lt_sekunde, std::string_view usercontext);

}  // namespace damvex
