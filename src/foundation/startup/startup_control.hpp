#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/process/reboot_reason.hpp"

namespace damvex {

// How the process was started; the update thread picks the program file it watches from it.
enum class StartMode {
  AUTOSTART_AFTER_POWERCYCLE,  // by systemd, at most the boot window after boot
  MANUAL_SYSTEMD_START,        // by systemd, later
  MANUAL_BIN_SH,               // through the start script outside systemd
  MANUAL_SCRIPT,               // as a script outside systemd
  OTHER,
};

// "autostart_after_powercycle", "manual_systemd_start", "manual_bin_sh", "manual_script", "other".
std::string_view start_mode_value(StartMode mode);

// One detection of the start mode.
struct StartInfo {
  StartMode mode = StartMode::OTHER;
  std::string details;                         // why, in German, for diagnostics
  std::optional<std::string> watch_path;       // the file whose change means an update
  std::optional<std::string> systemd_unit;
  std::optional<double> started_since_boot_s;
  bool manual_start = true;                    // false for both systemd modes
};

// The very first step of the start: SIGTERM and SIGINT are blocked before any other thread
// exists, and one signal thread takes them. Not being a signal handler, it makes the stop request
// itself (`stopp_anfordern`, process/stop_request.hpp).
void install_shutdown_signal_handlers();
// Waits for the signal thread to end, which happens only once the platform's signal source is
// closed (a fake); on the device it runs until the process ends.
void join_shutdown_signal_thread();

inline constexpr std::string_view damvex_unit_name = "damvex.service";
inline constexpr std::string_view damvex_start_script_name = "damvexkern.sh";
inline constexpr std::string_view damvex_script_prefix = "damvexkern";
inline constexpr double boot_autostart_window_seconds = 180.0;

StartInfo detect_damvex_start_mode(std::string_view unit_name = damvex_unit_name,
                                   double boot_autostart_window_s = boot_autostart_window_seconds,
                                   std::string_view manual_sh_name = damvex_start_script_name,
                                   std::string_view script_prefix = damvex_script_prefix);

std::string map_startmode_to_bootlog_text(const StartInfo& info);

// The restart reason the system left before its last reboot; the file is deleted. None without
// the file.
std::optional<std::string> detect_boot_message_from_watchdog_marker(const std::string& marker_path = dateiname_reboot_alive());

// Writes the reason of this start into the boot log, settles `interactive_session`
// (text/session_facts.hpp) and returns the reason.
std::string write_start_reason_to_bootlog(const std::string& marker_path = dateiname_reboot_alive(),
                                          std::string_view unit_name = damvex_unit_name,
                                          std::string_view manual_sh_name = damvex_start_script_name,
                                          std::string_view script_prefix = damvex_script_prefix,
                                          double boot_autostart_window_s = boot_autostart_window_seconds);

}  // namespace damvex
