#pragma once

#include <atomic>
#include <set>
#include <string>

#include "platform/clock.hpp"

namespace damvex {

// Virtual time. Monotonic and wall time move together.
//  - AutoAdvance (the default): every sleep and timed wait moves time forward by its length at
//    once, so code on the test's own thread runs through its waits without delay.
//  - Manual: sleeps block until another thread calls `advance`.
//  - FreeRunning: virtual time = start + speed x elapsed real time (the simulator).
class FakeClock final : public Clock {
 public:
  enum class Mode { AutoAdvance, Manual, FreeRunning };

  FakeClock();

  double monotonic() override;
  WallTime wall() override;
  LocalTime local(WallTime instant) override;
  void sleep(double seconds) override;
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds) override;

  void set_mode(Mode mode, double speed = 1.0);
  Mode mode() const;
  void advance(double seconds);
  // Moves the wall clock only (the monotonic clock does not jump).
  void set_wall(WallTime instant);
  // Sets the wall clock to a local date-time of the current zone (the earlier one where the zone
  // repeats an hour).
  void set_local(LocalDateTime local);
  // "YYYY-MM-DD HH:MM:SS[.ffffff]" in the current zone.
  void set_local(const std::string& text);
  // An IANA zone name; the empty name is UTC without any daylight-saving information (dst -1).
  void set_zone(std::string zone);
  std::string zone() const;

  // Threads blocked in sleep or wait_for right now whose wake time lies ahead (Manual mode).
  int sleepers() const;
  // Blocks (in real time, at most `real_timeout_s`) until at least `n` threads sleep; false on
  // time-out. Lets a test advance time only once a thread has reached its wait.
  bool await_sleepers(int n, double real_timeout_s = 10.0);
  // Waits like `await_sleepers(n)`, then moves virtual time to the earliest wake time among the
  // sleepers (Manual mode); false on time-out. Threads driven this way wake exactly when their
  // waits end, so what they stamp on the clock reads as on the device.
  bool advance_to_next_wake(int n = 1, double real_timeout_s = 10.0);

 private:
  double offset_locked();  // virtual seconds since construction

  mutable std::mutex mutex_;
  std::condition_variable advanced_;
  Mode mode_ = Mode::AutoAdvance;
  double speed_ = 1.0;
  double offset_ = 0.0;
  double free_base_offset_ = 0.0;
  double free_base_real_ = 0.0;
  WallTime wall_base_;
  std::string zone_ = "Europe/Berlin";
  int sleepers_locked() const;
  // When each blocked sleeper wakes (Manual mode).
  std::multiset<double> wake_targets_;
};

}  // namespace damvex
