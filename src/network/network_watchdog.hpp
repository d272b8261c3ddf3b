#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

// The network watchdog: a WLAN check every 605 s that sets `wlan_down` and repairs a broken WLAN
// along three ladders (device missing, local management broken, scan stall), ending in a reboot
// that two marker files in the web root limit. Every verbose line begins with
// "[netzwerk_watchdog_thread]: ".

namespace damvex {

extern std::atomic<bool> netzwerk_watchdog_thread_running;

inline constexpr double NETWORK_WATCHDOG_CHECK_INTERVAL_S = 605.0;
inline constexpr long WIFI_SOFT_RECONNECT_THRESHOLD = 3;
inline constexpr long SCANSTALL_RADIO_RESET_THRESHOLD = 6;
inline constexpr long LOCAL_RADIO_RESET_THRESHOLD = 4;
inline constexpr long LOCAL_NM_RESTART_THRESHOLD = 6;
inline constexpr long LOCAL_REBOOT_THRESHOLD = 8;
inline constexpr long DEVICE_NM_RESTART_THRESHOLD = 4;
inline constexpr long DEVICE_REBOOT_THRESHOLD = 6;
// The cooldowns are whole check intervals, so that a ladder's steps fall on fixed checks.
inline constexpr double LOCAL_RADIO_RESET_COOLDOWN_S = 3 * NETWORK_WATCHDOG_CHECK_INTERVAL_S;
inline constexpr double LOCAL_NM_RESTART_COOLDOWN_S = 6 * NETWORK_WATCHDOG_CHECK_INTERVAL_S;
inline constexpr double DEVICE_NM_RESTART_COOLDOWN_S = 6 * NETWORK_WATCHDOG_CHECK_INTERVAL_S;
inline constexpr double SCAN_RECOVERY_STAGE_EXPIRE_S = 21600.0;
inline constexpr double NETWORK_WATCHDOG_REBOOT_MIN_INTERVAL_S = 21600.0;
inline constexpr double NETWORK_INTERFACE_RECOVERY_STABLE_S = 1800.0;

// What the thread keeps between its checks; time stamps are monotonic seconds.
struct NetworkWatchdogState {
  long wifi_problem_counter = 0;
  long scan_stall_counter = 0;
  long ssid_not_visible_counter = 0;
  long local_broken_counter = 0;
  long device_missing_counter = 0;
  long association_fail_counter = 0;
  int scan_recovery_stage = 0;  // 1: radio off/on done, 2: NetworkManager restart done
  std::optional<double> scan_recovery_stage_set_monotonic;
  std::optional<double> last_local_radio_reset_monotonic;
  std::optional<double> last_local_nm_restart_monotonic;
  std::optional<double> last_device_nm_restart_monotonic;
  std::string last_good_connection_name;
  std::optional<double> interface_present_since;
  double network_watchdog_started_monotonic = 0.0;
  std::string iface;  // `wlan_interface` at the thread's start
};

// The reboot markers: "<unix s>\n<reason>\n". While the first is younger than 6 hours no reboot of
// the watchdog takes place; while the second exists no second reboot for a missing interface.
std::string dateiname_network_watchdog_reboot();
std::string dateiname_network_interface_reboot();

inline constexpr std::string_view network_watchdog_mail_subject = "Systemfehler - lokaler WLAN-Defekt";

// The watchdog thread; ends on the run flag.
void netzwerk_watchdog_thread();

// One check of the thread after its pause.
void network_watchdog_check(NetworkWatchdogState& state);

// A marker younger than 6 hours (a time before the marker's counts from the thread's start); a
// marker that cannot be evaluated counts as a lock.
bool watchdog_reboot_rate_limited(const NetworkWatchdogState& state);
// False when the reboot is suppressed; otherwise writes the markers, the reason, the boot log and
// the mail and reboots, which does not return.
bool try_reboot_system(const NetworkWatchdogState& state, std::string_view reason,
                       bool once_per_interface_outage = false);

}  // namespace damvex
