/*
 * Serialises the use of one radio between threads: `acquire` takes the underlying `RadioMutex`,
 * waiting on the shared wakeup if need be, and `release` gives it back at the outermost level. Two
 * layers are kept apart: `held_` in the `RadioMutex` decides who gets in, while owner, depth,
 * reasons and statistics sit under `RadioLock::mutex_`. That mutex covers short bookkeeping steps;
 * waiting, taking or freeing the underlying lock and logging happen outside it. Methods ending in
 * `_locked` expect the caller to hold it already, since one thread cannot lock a `std::mutex`
 * twice.
 */
#include "network/radio_lock.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/logs/logs.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace damvex {

RadioMutex ble_antenne_lock;
RadioLock radio{ble_antenne_lock, 2.0, 10};

namespace {

long current_tid() { return static_cast<long>(::gettid()); }

std::string seconds3(double seconds) { return fixed_decimals(seconds, 3) + "s"; }

// Monotonic, so waits and holds are not distorted when the wall clock is set.
double now_s() { return platform().clock.monotonic(); }

}  // namespace

bool RadioMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) {
    return false;
  }
  held_ = true;
  return true;
}

bool RadioMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    if (!held_) {
      return false;
    }
    held_ = false;
  }
  // Poked after `held_` is false and the guard is gone, so a woken waiter can take the lock at
  // once unless another thread is quicker.
  wakeup().poke();
  return true;
}

Wakeup& RadioMutex::wakeup() {
  // Allocated once and not deleted, so no destructor runs at exit while an event still points to
  // it.
  static Wakeup* const wakeup = new Wakeup;
  return *wakeup;
}

// At least three holds are kept because `report` prints up to three: `top_holds_keep` 1 gives 3,
// 10 gives 10, and a negative value does not reach the unsigned cast.
RadioLock::RadioLock(RadioMutex& underlying, double log_hold_over_s, int top_holds_keep)
    : underlying_(underlying),
      log_hold_over_s_(log_hold_over_s),
      ring_size_(static_cast<std::size_t>(std::max(3, top_holds_keep))) {}

// The lock may be built before the platform's clock is installed (`radio` is), so it counts from
// its first use.
void RadioLock::reset_bookkeeping() {
  // Owner, depth and reasons stay untouched, which is why nobody may hold the lock here.
  std::lock_guard lock(mutex_);
  started_ = false;
  last_hold_.reset();
  ring_.clear();
  stats_ = RadioLockStats{};
}

// The first use sets the report's time base: with a first acquire at 50 s and an interval of 600
// s, `report` stays silent until 650 s.
void RadioLock::start_locked(double now) {
  if (!started_) {
    started_ = true;
    stats_.last_report_ts = now;
  }
}

// Both reasons start equal; a nested acquire later replaces `last_reason_` alone, so the outermost
// reason survives until the release.
void RadioLock::take_locked(std::string_view reason, double now) {
  ++stats_.acquired;
  owner_ = current_tid();
  depth_ = 1;
  outer_reason_ = std::string(reason);
  last_reason_ = std::string(reason);
  acquired_at_ = now;
}

// Called when a contended acquire ends, whether with the lock, a timeout or a stop; an immediate
// acquire adds no wait.
void RadioLock::record_wait_locked(double waited) {
  stats_.wait_total_s += waited;
  stats_.wait_max_s = std::max(stats_.wait_max_s, waited);
}

bool RadioLock::acquire(std::string_view reason, double timeout_s, Event* stop_event, double,
                        double log_wait_over_s) {
  const double start = now_s();
  const double end = start + std::max(0.0, timeout_s);
  {
    std::lock_guard lock(mutex_);
    start_locked(start);
    ++stats_.attempts;
    // A nested acquire only counts up. Trying the underlying lock again would make the thread wait
    // for itself, as that lock is not re-entrant.
    if (depth_ > 0 && owner_ == current_tid()) {
      ++depth_;
      last_reason_ = std::string(reason);
      ++stats_.acquired;
      return true;
    }
  }
  // A free lock is taken here without a look at the stop event or the time limit; both matter only
  // once there is a wait.
  if (underlying_.try_lock()) {
    std::lock_guard lock(mutex_);
    take_locked(reason, start);
    return true;
  }
  {
    std::lock_guard lock(mutex_);
    ++stats_.contended;
  }
  Wakeup& wakeup = RadioMutex::wakeup();
  // Linked before the loop first tests the flag, so a stop set from here on also ends a wait that
  // has no time limit.
  if (stop_event != nullptr) {
    stop_event->also_wake(wakeup);
  }
  for (;;) {
    // Read before the stop and the lock are tested: a poke that comes between a failed test and
    // the wait is then newer than `seen` and is not slept through.
    const std::uint64_t seen = wakeup.generation();
    const double now = now_s();
    const double waited = now - start;
    // The stop first: a stop when the time is also up counts as a stop.
    if (stop_event != nullptr && stop_event->is_set()) {
      std::string owner;
      {
        std::lock_guard lock(mutex_);
        record_wait_locked(waited);
        owner = owner_info_locked(now);
      }
      attach_verboselog("[RadioLock] STOP vor Acquire: reason=" + quoted_text(reason) + ", waited=" + seconds3(waited) +
                        ", owner=" + owner);
      return false;
    }
    // Tested before the next try, so a waiter that wakes at or after `end` gives up even if the
    // lock has just become free.
    if (timeout_s > 0 && now >= end) {
      std::string owner;
      {
        std::lock_guard lock(mutex_);
        ++stats_.timeouts;
        record_wait_locked(waited);
        owner = owner_info_locked(now);
      }
      attach_verboselog("[RadioLock] TIMEOUT: reason=" + quoted_text(reason) + ", waited=" + seconds3(waited) +
                        ", owner=" + owner);
      return false;
    }
    if (underlying_.try_lock()) {
      {
        std::lock_guard lock(mutex_);
        record_wait_locked(waited);
        // The hold counts from `now`, not from `start`, so the time spent waiting is not booked as
        // holding too.
        take_locked(reason, now);
      }
      if (waited >= log_wait_over_s) {
        attach_verboselog("[RadioLock] Acquire OK nach wait=" + fixed_decimals(waited, 3) +
                          "s: reason=" + quoted_text(reason));
      }
      return true;
    }
    // Waking grants nothing: the loop tests everything again, and waiters race without a queue.
    // The wait is the rest of the limit, so a start at 100 s with 5 s allowed leaves 2.5 s at
    // 102.5 s.
    wakeup.wait_after(seen, timeout_s > 0 ? end - now : Clock::forever);
  }
}

void RadioLock::release(std::string_view reason) {
  const double now = now_s();
  Hold hold;
  {
    std::lock_guard lock(mutex_);
    start_locked(now);
    if (depth_ == 0) {
      return;
    }
    // The tid -1 carries this case out of the guarded block, so that the warning is logged without
    // `mutex_`.
    if (owner_ != current_tid()) {
      // Only the holder's own releases count: another thread's stray release must not free the
      // radio under the holder.
      hold.tid = -1;
    } else if (--depth_ > 0) {
      return;
    } else {
      // The outermost level ends here, with `depth_` just brought from 1 to 0. The record is built
      // before the fields it copies are cleared, and they are cleared before the underlying lock
      // is freed, so the next holder's entries cannot be wiped.
      hold = Hold{now, now - acquired_at_, owner_, outer_reason_, last_reason_, std::string(reason)};
      last_hold_ = hold;
      ring_.push_back(hold);
      while (ring_.size() > ring_size_) {
        ring_.pop_front();
      }
      owner_ = 0;
      outer_reason_.clear();
      last_reason_.clear();
      acquired_at_ = 0.0;
      stats_.hold_total_s += hold.hold_s;
      stats_.hold_max_s = std::max(stats_.hold_max_s, hold.hold_s);
    }
  }
  // The -1 test comes first and short-circuits, so a stray release does not reach `unlock`, which
  // would free the lock for any thread.
  if (hold.tid == -1 || !underlying_.unlock()) {
    attach_verboselog("[RadioLock] WARN: release ohne underlying lock? reason=" + quoted_text(reason));
    return;
  }
  if (hold.hold_s >= log_hold_over_s_) {
    attach_verboselog("[RadioLock] Release LANG: hold=" + seconds3(hold.hold_s) + " | tid=" + std::to_string(hold.tid) +
                      " | outer=" + quoted_text(hold.outer) + " | last=" + quoted_text(hold.last) +
                      " | release_reason=" + quoted_text(hold.release_reason));
  }
}

bool RadioLock::is_owned_by_current_thread() const {
  std::lock_guard lock(mutex_);
  return depth_ > 0 && owner_ == current_tid();
}

std::string RadioLock::owner_info_locked(double now) const {
  if (depth_ == 0) {
    return "none";
  }
  return "tid=" + std::to_string(owner_) + ", depth=" + std::to_string(depth_) +
         ", held=" + seconds3(now - acquired_at_) + ", outer=" + quoted_text(outer_reason_) +
         ", last=" + quoted_text(last_reason_);
}

std::string RadioLock::last_info_locked() const {
  if (!last_hold_) {
    return "none";
  }
  return "tid=" + std::to_string(last_hold_->tid) + ", hold=" + seconds3(last_hold_->hold_s) +
         ", outer=" + quoted_text(last_hold_->outer) + ", last=" + quoted_text(last_hold_->last) +
         ", release_reason=" + quoted_text(last_hold_->release_reason);
}

std::string RadioLock::owner_info() const {
  const double now = now_s();
  std::lock_guard lock(mutex_);
  return owner_info_locked(now);
}

std::string RadioLock::last_info() const {
  std::lock_guard lock(mutex_);
  return last_info_locked();
}

RadioLockStats RadioLock::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void RadioLock::report(std::string_view prefix, double min_interval_s) {
  const double now = now_s();
  RadioLockStats s;
  std::string owner;
  std::string last;
  std::vector<Hold> holds;
  {
    std::lock_guard lock(mutex_);
    start_locked(now);
    // Test and new timestamp share one guarded block, so two threads reporting together do not
    // both pass.
    if (now - stats_.last_report_ts < min_interval_s) {
      return;
    }
    stats_.last_report_ts = now;
    s = stats_;
    owner = owner_info_locked(now);
    last = last_info_locked();
    holds.assign(ring_.begin(), ring_.end());
  }
  // Both averages divide by all acquires, nested ones included: one hold of 6 s with two nested
  // acquires gives 6 / 3 = 2 s.
  const double wait_avg = s.acquired > 0 ? s.wait_total_s / static_cast<double>(s.acquired) : 0.0;
  const double hold_avg = s.acquired > 0 ? s.hold_total_s / static_cast<double>(s.acquired) : 0.0;
  attach_verboselog(std::string(prefix) + " stats: attempts=" + std::to_string(s.attempts) +
                    ", acquired=" + std::to_string(s.acquired) + ", contended=" + std::to_string(s.contended) +
                    ", timeouts=" + std::to_string(s.timeouts) + ", wait_avg=" + seconds3(wait_avg) +
                    ", wait_max=" + seconds3(s.wait_max_s) + ", hold_avg=" + seconds3(hold_avg) +
                    ", hold_max=" + seconds3(s.hold_max_s) + ", owner=" + owner + ", last=" + last);
  if (holds.empty()) {
    return;
  }
  // Sorts the copy, longest first; the ring itself stays in order of release, which its trimming
  // from the front relies on.
  std::stable_sort(holds.begin(), holds.end(), [](const Hold& a, const Hold& b) { return a.hold_s > b.hold_s; });
  holds.resize(std::min<std::size_t>(holds.size(), 3));
  std::string groups;
  for (const Hold& h : holds) {
    if (!groups.empty()) {
      groups += " | ";
    }
    groups += "(hold=" + seconds3(h.hold_s) + ", age=" + fixed_decimals(now - h.released_at, 1) +
              "s, tid=" + std::to_string(h.tid) + ", outer=" + quoted_text(h.outer) + ", last=" + quoted_text(h.last) +
              ", rel=" + quoted_text(h.release_reason) + ")";
  }
  attach_verboselog(std::string(prefix) + " top_holds: " + groups);
}

}  // namespace damvex
