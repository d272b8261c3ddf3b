/*
 * Keeps the lock as a flag under a briefly held mutex, with waiters sleeping on a condition
 * variable until unlock clears it.
 */
#include "foundation/mail/deferred_lock_lease.hpp"

#include "platform/platform.hpp"

namespace damvex {

void TimedLock::lock() {
  Clock& clock = platform().clock;
  std::unique_lock guard(mutex_);
  while (held_) {
    clock.wait_for(cv_, guard, Clock::forever);
  }
  held_ = true;
}

bool TimedLock::try_lock_for(double seconds) {
  Clock& clock = platform().clock;
  const double deadline = clock.monotonic() + seconds;
  std::unique_lock guard(mutex_);
  while (held_) {
    // Recomputed at each wakeup: with 5 s allowed, waking after 2 s to a held lock leaves 3 s.
    const double left = deadline - clock.monotonic();
    if (left <= 0) {
      return false;
    }
    clock.wait_for(cv_, guard, left);
  }
  held_ = true;
  return true;
}

void TimedLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
  }
  platform().clock.notify_all(cv_);
}

bool DeferredLockLease::acquire() {
  if (!outcome_) {
    outcome_ = lock_.try_lock_for(timeout_s_);
    held_ = *outcome_;
  }
  return *outcome_;
}

void DeferredLockLease::release() {
  if (held_) {
    // Without this, the destructor's call after an explicit release could free a lock another
    // thread has since taken.
    held_ = false;
    lock_.unlock();
  }
}

}  // namespace damvex
