/*
 * Turns a cancel, the stop, a time limit or a deadline into an exception on the thread that checks
 * or waits. Other threads change the state under the mutex and then notify through the platform
 * clock, so that a wait in progress looks at it again.
 */
#include "platform/cancel_token.hpp"

#include <algorithm>
#include <utility>

#include "platform/platform.hpp"

namespace damvex {

namespace {

thread_local std::function<void()> idle_hook;

}  // namespace

CancelToken::CancelToken(std::function<bool()> stop_requested) : stop_requested_(std::move(stop_requested)) {}

void CancelToken::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  platform().clock.notify_all(cv_);
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void CancelToken::cancel_at(double monotonic) {
  {
    std::lock_guard lock(mutex_);
    limit_ = monotonic;
  }
  platform().clock.notify_all(cv_);
}

void CancelToken::set_deadline(std::optional<double> monotonic) {
  {
    std::lock_guard lock(mutex_);
    deadline_ = monotonic;
  }
  platform().clock.notify_all(cv_);
}

std::optional<double> CancelToken::deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

void CancelToken::check() const {
  bool cancelled = false;
  std::optional<double> limit;
  std::optional<double> deadline;
  {
    std::lock_guard lock(mutex_);
    cancelled = cancelled_;
    limit = limit_;
    deadline = deadline_;
  }
  // The state was copied so that the stop test runs without the mutex. A cancel or stop wins over
  // the limit, and the limit over the deadline.
  const double now = platform().clock.monotonic();
  if (cancelled || (stop_requested_ && stop_requested_())) {
    throw OperationCancelled("operation cancelled");
  }
  if (limit && now >= *limit) {
    throw OperationCancelled("operation cancelled at its time limit");
  }
  if (deadline && now >= *deadline) {
    throw OperationTimedOut("operation deadline passed");
  }
}

void CancelToken::wait(double seconds) { wait_sliced(seconds, std::nullopt); }

void CancelToken::wait_for_wake(std::uint64_t seen, double seconds) { wait_sliced(seconds, seen); }

std::uint64_t CancelToken::wake_count() const {
  std::lock_guard lock(mutex_);
  return wakes_;
}

void CancelToken::wake() {
  {
    std::lock_guard lock(mutex_);
    ++wakes_;
  }
  platform().clock.notify_all(cv_);
}

void CancelToken::wait_sliced(double seconds, std::optional<std::uint64_t> seen) {
  Clock& clock = platform().clock;
  const double end = clock.monotonic() + std::max(0.0, seconds);
  for (;;) {
    check();
    if (idle_hook) {
      // Runs before the mutex is taken, so the hook may call `wake` or `cancel` on this same
      // token.
      idle_hook();
    }
    std::unique_lock lock(mutex_);
    // The hook may have run for a while, so the state is tested again; the lock is then held up to
    // `wait_for`, and no notification is lost.
    if (cancelled_) {
      continue;  // `check` raises
    }
    // A count instead of a flag catches a wake that came before this wait: with `seen` 3 and
    // `wakes_` 4 it returns at once.
    if (seen && wakes_ != *seen) {
      return;
    }
    const double now = clock.monotonic();
    double until = end;
    if (limit_) {
      until = std::min(until, *limit_);
    }
    if (deadline_) {
      until = std::min(until, *deadline_);
    }
    double left = until - now;
    if (left <= 0) {
      lock.unlock();
      // Raises if a limit or deadline cut the wait short; otherwise the full time has passed.
      check();
      return;
    }
    if (stop_requested_ || idle_hook) {
      left = std::min(left, slice_s);
    }
    clock.wait_for(cv_, lock, left);
  }
}

void CancelToken::set_thread_idle_hook(std::function<void()> hook) { idle_hook = std::move(hook); }

std::function<void()> CancelToken::thread_idle_hook() { return idle_hook; }

}  // namespace damvex
