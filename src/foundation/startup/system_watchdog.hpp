#pragma once

#include <array>
#include <atomic>
#include <string>
#include <string_view>

#include "foundation/text/guarded.hpp"

namespace damvex {

extern std::atomic<bool> system_watchdog_thread_running;

// Advanced by the main loop at the top of every cycle of its outer loop; the watchdog reboots
// when it stands still for 300 s.
extern std::atomic<long> watchdog_counter;
// The main loop's pass went round once more.
void hauptschleife_lebenszeichen_geben();

// A permitted block of the main loop (`main_watchdog_block_ok`, `main_watchdog_block_reason`,
// `main_watchdog_block_since`), one record so that the watchdog reads the three together.
struct MainWatchdogBlock {
  bool ok = false;
  std::string reason;
  double since = 0.0;  // monotonic seconds; 0.0 without a block
};
extern Guarded<MainWatchdogBlock> main_watchdog_block;

void main_watchdog_allow_block(std::string_view reason = "");
void main_watchdog_disallow_block();

// Permits a block of the main loop for the life of the scope, however the scope is left. Scopes
// nest (a restore makes a backup first, which declares its own): the outermost scope's reason
// stands, and the block ends with the outermost scope.
class MainWatchdogBlockScope {
 public:
  explicit MainWatchdogBlockScope(std::string_view reason = "");
  ~MainWatchdogBlockScope();
  MainWatchdogBlockScope(const MainWatchdogBlockScope&) = delete;
  MainWatchdogBlockScope& operator=(const MainWatchdogBlockScope&) = delete;
};

// The running flags of the hourly status report, in its order.
inline constexpr std::array<std::string_view, 15> THREAD_RUNNING_FLAGS{{
    "ble_leistung_status_thread_running",
    "ble_worker_thread_running",
    "browser_online_thread_running",
    "check_internet_online_thread_running",
    "wlan_scan_thread_running",
    "discover_network_thread_running",
    "led_watchdog_thread_running",
    "messdaten_empfangen_thread_running",
    "netzwerk_watchdog_thread_running",
    "programm_update_thread_running",
    "sendmail_engine_thread_running",
    "sensor_abfragen_thread_running",
    "tailscale_stop_thread_running",
    "tasten_thread_running",
    "update_localtime_thread_running",
}};

inline constexpr double main_watchdog_timeout_s = 300.0;
inline constexpr double system_watchdog_interval_s = 60.0;
inline constexpr int system_watchdog_report_s = 3600;
inline constexpr double system_watchdog_reboot_delay_s = 30.0;

// What the watchdog thread remembers between its passes.
class SystemWatchdog {
 public:
  // Takes the counter as the last value seen (and for the first report), with now as its time.
  SystemWatchdog();
  // One pass after the minute's pause: the main-loop check, the heartbeat check and, every 60th
  // pass, the hourly report. A hung main loop or an overdue heartbeat ends in `system_reboot`.
  void pass();

 private:
  void report(double now, const MainWatchdogBlock& block, long counter);

  long last_counter_;
  double last_change_;
  long report_counter_;
  int tally_s_ = 0;
};

// The watchdog thread's body: a pass every 60 s while the run flag is set.
void system_watchdog_thread();

}  // namespace damvex
