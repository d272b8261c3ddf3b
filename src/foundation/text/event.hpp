#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

// Flags and counters that threads wait for. Every wait runs on the platform clock and every wake
// goes through it, so that tests and the simulator wait in virtual time.

namespace damvex {

// A counter that threads wait to see change. A publisher pokes it (the clock thread at every
// published second); Events that list it (`Event::also_wake`) poke it when they are set, so one
// wait can end on several sources.
class Wakeup {
 public:
  void poke();
  std::uint64_t generation() const;
  // Waits until the counter differs from `seen` or `timeout_s` has passed; true when it changed.
  bool wait_after(std::uint64_t seen, double timeout_s);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

// A flag that threads can wait for.
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // True when the flag is (or becomes) set within `timeout_s`.
  bool wait(double timeout_s);
  // From now on every `set` also pokes `wakeup`, for as long as the program runs.
  void also_wake(Wakeup& wakeup);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool flag_ = false;
  std::vector<Wakeup*> also_;
};

// A yes/no flag that waiters can sleep on until it clears: the run flag of the worker threads. It
// reads and assigns like an atomic bool; a store wakes every waiter at once.
class RunFlag {
 public:
  explicit RunFlag(bool initial) : value_(initial) {}
  RunFlag(const RunFlag&) = delete;
  RunFlag& operator=(const RunFlag&) = delete;

  RunFlag& operator=(bool value) {
    store(value);
    return *this;
  }
  void store(bool value);
  bool load() const { return value_.load(); }
  // Sleeps at most `seconds`; returns at once when the flag is or becomes clear.
  void wait_while_set(double seconds);

 private:
  std::atomic<bool> value_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace damvex
