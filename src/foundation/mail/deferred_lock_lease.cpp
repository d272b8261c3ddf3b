#include "foundation/mail/deferred_lock_lease.hpp"

#include "platform/platform.hpp"

namespace damvex {

void TimedLock::lock() {
  std::unique_lock guard(mutex_);
  cv_.wait(guard, [&] { return !held_; });
  held_ = true;
}

bool TimedLock::try_lock_for(double seconds) {
  Clock& clock = platform().clock;
  const double deadline = clock.monotonic() + seconds;
  std::unique_lock guard(mutex_);
  while (held_) {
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
  cv_.notify_all();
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
    held_ = false;
    lock_.unlock();
  }
}

}  // namespace damvex
