/*
 * Records in one guarded table when each thread last reported, and judges from it whether a
 * configured thread hangs. Threads kick their entry directly, throttled, or through
 * `supervised_wait`; `check_heartbeats` compares a copy of the table with the configured
 * time-outs. The start time must be noted for the grace period to apply.
 */
#include "foundation/process/heartbeats.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "foundation/process/threads.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

HeartbeatTable initial_table() {
  HeartbeatTable table;
  for (const HeartbeatConfig& cfg : THREAD_HEARTBEAT_CFG) {
    table.emplace(std::string(cfg.key), HeartbeatEntry{});
  }
  return table;
}

void kick_locked(HeartbeatTable& table, std::string_view key, double now) {
  auto it = table.find(key);
  if (it == table.end()) {
    it = table.emplace(std::string(key), HeartbeatEntry{}).first;
  }
  it->second.ts = now;
  ++it->second.cnt;
}

}  // namespace

Guarded<HeartbeatTable> THREAD_HEARTBEATS{initial_table()};
std::atomic<double> system_watchdog_started_monotonic{0.0};

void systemwatchdog_start_vermerken() { system_watchdog_started_monotonic = platform().clock.monotonic(); }

// The small addition absorbs rounding errors: 11.9999999 gives 12, while 11.9 still gives 11.
long whole_seconds(double seconds) { return static_cast<long>(std::floor(seconds + 1e-6)); }

void heartbeat_kick(std::string_view key) {
  const double now = platform().clock.monotonic();
  THREAD_HEARTBEATS.with([&](HeartbeatTable& table) { kick_locked(table, key, now); });
}

void heartbeat_kick_throttled(std::string_view key, double min_interval_s) {
  const double now = platform().clock.monotonic();
  // Under the lock too: a read of the entry beside a kick of another thread would be a data race.
  THREAD_HEARTBEATS.with([&](HeartbeatTable& table) {
    const auto it = table.find(key);
    // A skipped kick leaves the count alone too: with an interval of 5 s and a kick at 100, a call
    // at 104 does nothing and one at 105 counts.
    if (it != table.end() && now - it->second.ts < min_interval_s) {
      return;
    }
    kick_locked(table, key, now);
  });
}

// Unlike `heartbeat_kick`, this adds no entry for an unknown name: unnamed or unconfigured threads
// leave the table as it is.
void heartbeat_kick_current_thread() {
  const std::optional<std::string> name = current_thread_name();
  if (!name) {
    return;
  }
  for (const HeartbeatConfig& cfg : THREAD_HEARTBEAT_CFG) {
    if (cfg.key == *name) {
      heartbeat_kick(cfg.key);
      return;
    }
  }
}

namespace {

// Far inside the shortest heartbeat time-out (10 s).
constexpr double supervised_wait_slice_s = 1.0;

}  // namespace

// Waits in slices with a kick before each, so 2.5 s becomes 1, 1 and 0.5. With zero or negative
// `seconds` it kicks once and returns the flag's state.
bool supervised_wait(Event& stop, double seconds) {
  Clock& clock = platform().clock;
  const double end = clock.monotonic() + seconds;
  for (;;) {
    heartbeat_kick_current_thread();
    const double left = end - clock.monotonic();
    if (left <= 0) {
      return stop.is_set();
    }
    if (stop.wait(std::min(supervised_wait_slice_s, left))) {
      return true;
    }
  }
}

HeartbeatTable heartbeat_snapshot() { return THREAD_HEARTBEATS.get(); }

HeartbeatCheck check_heartbeats() {
  // Copied before the clock is read, so that no kick in the copy is later than `now`.
  const HeartbeatTable table = heartbeat_snapshot();
  const double now = platform().clock.monotonic();
  const double started = system_watchdog_started_monotonic.load();
  for (const HeartbeatConfig& cfg : THREAD_HEARTBEAT_CFG) {
    const std::string key(cfg.key);
    const auto it = table.find(cfg.key);
    if (it == table.end()) {
      return {false, "Heartbeat-Eintrag fehlt: " + key};
    }
    const HeartbeatEntry& e = it->second;
    // A time of 0 marks an entry never kicked; it is excused only within the grace period after a
    // noted start.
    if (e.ts <= 0.0) {
      if (started > 0.0 && now - started < THREAD_HEARTBEAT_STARTUP_GRACE_S) {
        continue;
      }
      return {false, "Thread hat noch nie heartbeat_kick() gesetzt: " + key};
    }
    const double age = now - e.ts;
    // An age equal to the time-out still passes. The first failing entry in configuration order
    // ends the check.
    if (age > cfg.timeout_s) {
      return {false, "Thread hängt: " + key + " (letzter Heartbeat vor " + std::to_string(whole_seconds(age)) +
                         "s, Timeout " + std::to_string(cfg.timeout_s) + "s, cnt=" + std::to_string(e.cnt) + ")"};
    }
  }
  return {true, "ok"};
}

}  // namespace damvex
