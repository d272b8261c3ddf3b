#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <time.h>

#include "platform/clock.hpp"

namespace damvex {

// Virtual time. Monotonic and wall time move together.
//  - AutoAdvance (the default): every sleep and timed wait moves time forward by its length at
//    once, so code on the test's own thread runs through its waits without delay.
//  - Manual: sleeps block until another thread calls `advance`.
//  - FreeRunning: virtual time = start + speed x elapsed real time (the simulator's live view).
//  - EventTime: virtual time stands still while any participant (`participate`) is runnable. Once
//    every participant waits in this clock, time jumps to the earliest deadline and wakes that one
//    waiter; waiters with the same deadline wake one at a time, in the order they joined. A
//    real-time guard catches a participant that blocks outside the clock: after `guard_limit` real
//    seconds in which no participant entered or left a wait and none of those outside a wait used
//    the CPU (nor a child process of this one), it reports the participants that are not in a
//    clock wait and the sleepers with their wake times, and wakes the earliest sleeper, so that a
//    fault shows as a message and not as a hang. A participant that computes is working however
//    slow the host is: virtual time waits for it.
// Waits without a deadline (`forever`) block until `notify_all`; they never move time.
class FakeClock final : public Clock {
 public:
  enum class Mode { AutoAdvance, Manual, FreeRunning, EventTime };

  FakeClock();
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  double monotonic() override;
  WallTime wall() override;
  LocalTime local(WallTime instant) override;
  void sleep(double seconds) override;
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds) override;
  void notify_all(std::condition_variable& cv) override;

  // AutoAdvance: called on the sleeping thread after each sleep has moved time on, outside the
  // clock's lock, so that a test can act as another thread would meanwhile (publish the clock
  // record as the clock thread does, deliver a reading). None by default.
  void on_sleep(std::function<void()> hook);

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

  // Event time: real seconds without progress (no wait entered or left, no CPU used outside a
  // wait) before the guard reports (default 5), and where its reports go (default: standard
  // error).
  void set_guard_limit(double real_seconds);
  void set_guard_report(std::function<void(const std::string&)> report);
  // Event time: the threads in a clock wait right now.
  int waiting() const;
  // Event time: the returns from clock waits so far, by participant name ("(other)" for threads
  // that take no part).
  std::map<std::string, long> wake_counts() const;

 protected:
  int join(std::string name) override;
  void bind(int id) override;
  void leave(int id) override;

 private:
  struct Participant {
    std::string name;
    bool waiting = false;
    // The thread's CPU clock, once it has bound itself, and its reading at the guard's last look.
    std::optional<clockid_t> cpu_clock;
    double cpu_seen_s = -1.0;
  };
  struct Waiter {
    int id = -1;       // the participant; -1 for a thread that takes no part
    long order = 0;    // who wakes first among equal deadlines
    std::optional<double> deadline;  // virtual offset
    const std::condition_variable* cv = nullptr;
    bool woken = false;
    // Each waiter sleeps on its own, so that a wake disturbs no other thread.
    std::condition_variable wake;
  };

  double offset_locked();  // virtual seconds since construction
  int sleepers_locked() const;
  int bound_id() const;
  // Event time: blocks the calling thread until the clock or a notify wakes it.
  void event_wait_locked(std::unique_lock<std::mutex>& own, std::optional<double> seconds,
                         const std::condition_variable* cv, std::unique_lock<std::mutex>* user);
  void wake_locked(Waiter& w);
  // The waiter with the earliest deadline, the first to join among equals; none without deadlines.
  Waiter* next_waiter_locked() const;
  void maybe_advance_locked();
  void progress_locked();
  void start_guard_locked();
  void guard_loop();
  // Whether a participant outside a clock wait, or a child process, used the CPU since the last
  // look; called by the guard with the lock held, which it gives up while it reads the clocks.
  bool cpu_progress(std::unique_lock<std::mutex>& lock, double real_elapsed_s);
  std::string stall_report_locked(Waiter* woken) const;

  mutable std::mutex mutex_;
  std::condition_variable advanced_;
  Mode mode_ = Mode::AutoAdvance;
  double speed_ = 1.0;
  double offset_ = 0.0;
  double free_base_offset_ = 0.0;
  double free_base_real_ = 0.0;
  WallTime wall_base_;
  std::string zone_ = "Europe/Berlin";
  // When each blocked sleeper wakes (Manual mode).
  std::multiset<double> wake_targets_;

  // Event time.
  std::map<int, Participant> participants_;
  int next_id_ = 0;
  long next_other_order_ = 1L << 40;  // threads that take no part wake after the participants
  int runnable_ = 0;                  // participants not in a wait, and woken waiters not yet back
  std::list<Waiter*> waiters_;
  std::map<std::string, long> wakes_;
  double last_progress_real_ = 0.0;
  double guard_limit_s_ = 5.0;
  std::function<void(const std::string&)> guard_report_;
  std::function<void()> sleep_hook_;
  std::thread guard_;
  std::condition_variable guard_cv_;
  bool guard_stop_ = false;
  double guard_looked_real_ = 0.0;
  std::map<int, double> child_cpu_seen_s_;  // by process id
};

}  // namespace damvex
