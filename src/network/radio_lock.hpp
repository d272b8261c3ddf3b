#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/text/event.hpp"

namespace damvex {

// The plain lock under a `RadioLock`: held or free, not re-entrant, and, unlike a `std::mutex`, it
// tells a release that finds it free and may be released by any thread. Waiters wait in the
// platform clock (`wakeup`), so that a holder may wait in the clock while holding it.
class RadioMutex {
 public:
  // True when it was free and is now held.
  bool try_lock();
  // Frees it; false when it was not held.
  bool unlock();
  // Poked by every `unlock` of any radio mutex and by the stop events that acquires watch; it
  // lives as long as the process, since those events keep a pointer to it.
  static Wakeup& wakeup();

 private:
  std::mutex mutex_;
  bool held_ = false;
};

struct RadioLockStats {
  long attempts = 0;
  long acquired = 0;  // every successful acquire, the re-entrant and the immediate ones included
  long contended = 0;
  long timeouts = 0;
  double wait_total_s = 0.0;
  double wait_max_s = 0.0;
  double hold_total_s = 0.0;
  double hold_max_s = 0.0;
  double last_report_ts = 0.0;  // monotonic; the lock's first use until the first report
};

// The radio-busy lock: keeps the plug polls and checks apart from the WLAN scan and the internet
// pings. Re-entrant per thread (by OS thread id and depth), its waits give up on a stop event, and
// it keeps statistics and the longest recent holds for a periodic report.
class RadioLock {
 public:
  explicit RadioLock(RadioMutex& underlying, double log_hold_over_s = 2.0, int top_holds_keep = 10);
  RadioLock(const RadioLock&) = delete;
  RadioLock& operator=(const RadioLock&) = delete;

  // True when held. `timeout_s` 0: no limit. A set `stop_event` ends the wait at once with false.
  // `step_s` is taken for the callers' sake and bounds nothing: the waiter does not look in
  // steps, every release and the stop wake it.
  bool acquire(std::string_view reason, double timeout_s = 0.0, Event* stop_event = nullptr, double step_s = 0.2,
               double log_wait_over_s = 0.3);
  // Undoes one acquire of the calling thread; a thread that does not hold the lock changes
  // nothing.
  void release(std::string_view reason);
  bool is_owned_by_current_thread() const;
  // "none", or tid, depth, held, outer and last of the holder.
  std::string owner_info() const;
  // "none", or tid, hold, outer, last and release_reason of the last outermost hold.
  std::string last_info() const;
  // Logs the statistics and the three longest of the recent holds, at most once per
  // `min_interval_s`.
  void report(std::string_view prefix = "[RadioLock]", double min_interval_s = 600.0);
  RadioLockStats stats() const;
  // Back to the bookkeeping of a lock never used (statistics, holds, the report's time), for a
  // process that runs one start after another (the tests); only while nobody holds the lock.
  void reset_bookkeeping();

 private:
  struct Hold {
    double released_at = 0.0;
    double hold_s = 0.0;
    long tid = 0;
    std::string outer;
    std::string last;
    std::string release_reason;
  };

  void start_locked(double now);
  void take_locked(std::string_view reason, double now);
  void record_wait_locked(double waited);
  std::string owner_info_locked(double now) const;
  std::string last_info_locked() const;

  RadioMutex& underlying_;
  const double log_hold_over_s_;
  const std::size_t ring_size_;
  mutable std::mutex mutex_;  // the bookkeeping
  bool started_ = false;
  long owner_ = 0;  // OS thread id; 0: free
  int depth_ = 0;
  std::string outer_reason_;
  std::string last_reason_;
  double acquired_at_ = 0.0;
  std::optional<Hold> last_hold_;
  std::deque<Hold> ring_;
  RadioLockStats stats_;
};

// The underlying lock of `radio`, and `radio` itself (holds of 2 s and more are logged, the last
// 10 holds kept); both live as long as the process.
extern RadioMutex ble_antenne_lock;
extern RadioLock radio;

// Releases `radio` with the reason it was taken with, however the holder's work ends.
class RadioHold {
 public:
  explicit RadioHold(std::string_view reason) : reason_(reason) {}
  ~RadioHold() { radio.release(reason_); }
  RadioHold(const RadioHold&) = delete;
  RadioHold& operator=(const RadioHold&) = delete;

 private:
  std::string reason_;
};

}  // namespace damvex
