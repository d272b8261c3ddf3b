/*
 * A re-entrant lock made of an owner, a depth and a condition variable. `mutex_` guards just these
 * fields and is not kept while the lock is held, so a holder may itself wait for long.
 */
#include "foundation/process/clock_mutex.hpp"

#include "platform/platform.hpp"

namespace damvex {

bool ClockMutex::take_locked() {
  const std::thread::id me = std::this_thread::get_id();
  if (depth_ > 0 && owner_ != me) {
    return false;
  }
  owner_ = me;
  ++depth_;
  return true;
}

void ClockMutex::lock() {
  Clock& clock = platform().clock;
  std::unique_lock guard(mutex_);
  while (!take_locked()) {
    clock.wait_for(cv_, guard, Clock::forever);
  }
}

bool ClockMutex::try_lock() {
  std::lock_guard guard(mutex_);
  return take_locked();
}

bool ClockMutex::try_lock_for(double seconds) {
  Clock& clock = platform().clock;
  const double deadline = clock.monotonic() + seconds;
  std::unique_lock guard(mutex_);
  while (!take_locked()) {
    const double left = deadline - clock.monotonic();
    if (left <= 0) {
      return false;
    }
    clock.wait_for(cv_, guard, left);
  }
  return true;
}

void ClockMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    // Only the outermost unlock frees the lock: taken twice, the depth falls from 2 to 1 and the
    // owner stays.
    if (--depth_ > 0) {
      return;
    }
    owner_ = std::thread::id();
  }
  platform().clock.notify_all(cv_);
}

}  // namespace damvex
