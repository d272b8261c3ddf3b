#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace damvex {

// A re-entrant mutex whose waiters wait in the platform clock. A lock that its holder may keep
// across a clock wait (the settings across the time-server set-up, the stop sequence, the relay,
// the mail queue) is one of these: for the fake clock's event time a thread waiting for it waits
// in the clock, without a deadline, so that time moves on for the holder. Timed waits run on the
// platform clock, so that tests pass them in virtual time.
class ClockMutex {
 public:
  ClockMutex() = default;
  ClockMutex(const ClockMutex&) = delete;
  ClockMutex& operator=(const ClockMutex&) = delete;

  void lock();
  bool try_lock();
  // True when the lock was taken within `seconds` of the platform clock.
  bool try_lock_for(double seconds);
  void unlock();

 private:
  bool take_locked();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread::id owner_;
  int depth_ = 0;
};

}  // namespace damvex
