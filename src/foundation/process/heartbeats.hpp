#pragma once

#include <array>
#include <atomic>
#include <map>
#include <string>
#include <string_view>

#include "foundation/text/event.hpp"
#include "foundation/text/guarded.hpp"

namespace damvex {

// One entry of the heartbeat table.
struct HeartbeatEntry {
  double ts = 0.0;  // monotonic seconds of the last kick; 0.0 = never kicked
  long cnt = 0;     // kicks so far
};

struct HeartbeatConfig {
  std::string_view key;
  int timeout_s;
};

// The supervised keys in checking order, with their time-outs.
inline constexpr std::array<HeartbeatConfig, 11> THREAD_HEARTBEAT_CFG{{
    {"ble_leistung_status_thread", 300},
    {"ble_worker_thread", 60},
    {"check_internet_online_thread", 300},
    {"wlan_scan_thread", 900},
    {"discover_network_thread", 600},
    {"led_watchdog_thread", 30},
    {"sensor_oder_messdaten_abfragen_thread", 120},
    {"netzwerk_watchdog_thread", 900},
    {"programm_update_thread", 22000},
    {"sendmail_engine_thread", 180},
    {"tasten_thread", 10},
}};

// A key never kicked is tolerated this long after the watchdog started.
inline constexpr double THREAD_HEARTBEAT_STARTUP_GRACE_S = 90.0;

using HeartbeatTable = std::map<std::string, HeartbeatEntry, std::less<>>;

// Supervised threads report that they are alive by kicking the key named after them. The table
// and its lock are one guarded value (`THREAD_HEARTBEATS` with `THREAD_HEARTBEATS_LOCK`); at start
// it holds an entry (0.0, 0) for every configured key.
extern Guarded<HeartbeatTable> THREAD_HEARTBEATS;

// Monotonic start time of the system watchdog; 0.0 until it runs.
extern std::atomic<double> system_watchdog_started_monotonic;
// The system watchdog started now.
void systemwatchdog_start_vermerken();

// Records a kick now; a key without entry gets one with cnt 1.
void heartbeat_kick(std::string_view key);
// Records a kick unless the last one is younger than `min_interval_s`; for loops that run many
// times a second.
void heartbeat_kick_throttled(std::string_view key, double min_interval_s = 0.5);
// Kicks the calling thread's key when its name (`current_thread_name`) is a key of
// `THREAD_HEARTBEAT_CFG`; on any other thread it does nothing.
void heartbeat_kick_current_thread();
// A long wait of a supervised thread: waits at most `seconds` for `stop`, in slices of at most
// 1 s of the platform clock, and kicks the calling thread's key in each; true when `stop` came.
bool supervised_wait(Event& stop, double seconds);
// A copy of the whole table.
HeartbeatTable heartbeat_snapshot();

struct HeartbeatCheck {
  bool ok;
  std::string reason;  // "ok", or why the first failing key failed
};

// Checks the keys of `THREAD_HEARTBEAT_CFG` in order on one snapshot; the first failing key
// decides.
HeartbeatCheck check_heartbeats();

// Whole seconds of a monotonic difference, rounded down. Monotonic times are sums of many sleeps,
// and their rounding noise must not turn 50 s into "49s".
long whole_seconds(double seconds);

}  // namespace damvex
