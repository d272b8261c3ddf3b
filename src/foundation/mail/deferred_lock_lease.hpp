#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace damvex {

// A mutex whose waits run on the platform clock, so that tests wait in virtual time.
class TimedLock {
 public:
  TimedLock() = default;
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;

  void lock();
  // True when the lock was taken within `seconds`.
  bool try_lock_for(double seconds);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
};

// A scope guard around a lock that takes it only when `acquire` is called: it waits at most the
// time-out, once, and later calls return that first outcome. `release` frees the lock if held;
// leaving the scope does too. (The leading underscore of the system's name is dropped: an
// underscore before a capital is reserved in C++.)
class DeferredLockLease {
 public:
  DeferredLockLease(TimedLock& lock, double timeout_s) : lock_(lock), timeout_s_(timeout_s) {}
  ~DeferredLockLease() { release(); }
  DeferredLockLease(const DeferredLockLease&) = delete;
  DeferredLockLease& operator=(const DeferredLockLease&) = delete;

  bool acquire();
  void release();
  bool held() const { return held_; }

 private:
  TimedLock& lock_;
  double timeout_s_;
  std::optional<bool> outcome_;
  bool held_ = false;
};

}  // namespace damvex
