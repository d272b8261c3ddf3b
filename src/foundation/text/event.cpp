/*
 * Builds waits from a mutex, a condition variable and a value. Setters change the value under the
 * lock and notify after releasing it; waiters fix their deadline once and test the value again
 * after every wake, so a spurious wake neither ends nor prolongs a wait.
 */
#include "foundation/text/event.hpp"

#include "platform/platform.hpp"

namespace damvex {

void Wakeup::poke() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  platform().clock.notify_all(cv_);
}

std::uint64_t Wakeup::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// Take `seen` from generation() before checking for work: a poke in between then ends the wait at
// once and is not lost.
bool Wakeup::wait_after(std::uint64_t seen, double timeout_s) {
  Clock& clock = platform().clock;
  const double deadline = clock.monotonic() + timeout_s;
  std::unique_lock lock(mutex_);
  while (generation_ == seen) {
    const double left = deadline - clock.monotonic();
    if (left <= 0) {
      return false;
    }
    clock.wait_for(cv_, lock, left);
  }
  return true;
}

void Event::set() {
  std::vector<Wakeup*> also;
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
    // Copied so that the pokes, which take other locks, run without this one.
    also = also_;
  }
  platform().clock.notify_all(cv_);
  for (Wakeup* w : also) {
    w->poke();
  }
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
  while (!flag_) {
    const double left = deadline - clock.monotonic();
    if (left <= 0) {
      return false;
    }
    clock.wait_for(cv_, lock, left);
  }
  return true;
}

void Event::also_wake(Wakeup& wakeup) {
  std::lock_guard lock(mutex_);
  // Registering twice has no effect; only the pointer is kept.
  for (Wakeup* w : also_) {
    if (w == &wakeup) {
      return;
    }
  }
  also_.push_back(&wakeup);
}

void RunFlag::store(bool value) {
  {
    // The lock is needed although the value is atomic: otherwise store and notify could fall
    // between a waiter's test and its sleep.
    std::lock_guard lock(mutex_);
    value_ = value;
  }
  platform().clock.notify_all(cv_);
}

void RunFlag::wait_while_set(double seconds) {
  Clock& clock = platform().clock;
  const double deadline = clock.monotonic() + seconds;
  std::unique_lock lock(mutex_);
  while (value_.load()) {
    const double left = deadline - clock.monotonic();
    if (left <= 0) {
      return;
    }
    clock.wait_for(cv_, lock, left);
  }
}

}  // namespace damvex
