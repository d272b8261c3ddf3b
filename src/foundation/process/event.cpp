/*
 * A flag under a mutex: `set` wakes all waiters, and the flag stays up until `clear`.
 */
#include "foundation/process/event.hpp"

#include "platform/platform.hpp"

namespace damvex {

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool Event::wait(double timeout_s) {
  Clock& clock = platform().clock;
  const double deadline = clock.monotonic() + timeout_s;
  std::unique_lock lock(mutex_);
  // The time left is worked out anew after each wake-up, so early wake-ups don't lengthen the
  // wait.
  while (!flag_) {
    const double left = deadline - clock.monotonic();
    if (left <= 0) {
      return false;
    }
    clock.wait_for(cv_, lock, left);
  }
  return true;
}

}  // namespace damvex
