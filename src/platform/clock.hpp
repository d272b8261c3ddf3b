#pragma once

#include <chrono>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include <date/date.h>

namespace damvex {

using WallTime = std::chrono::system_clock::time_point;
// A local date and time without a zone: what the owner reads on a wall clock.
using LocalDateTime = date::local_time<std::chrono::microseconds>;

// One instant broken down in a time zone. Unlike C's `tm`, the month and the day of the year
// count from 1 and the week starts on Monday.
struct LocalTime {
  int year = 1970;
  int month = 1;        // 1..12
  int day = 1;          // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  int weekday = 3;      // 0 = Monday ... 6 = Sunday
  int yearday = 1;      // 1..366
  int dst = 0;          // 1 summer time, 0 standard time, -1 the zone gives no information
  long utc_offset_s = 0;
  std::string zone_abbrev;

  LocalDateTime naive() const;
};

// Breaks an instant down in a named IANA zone ("Europe/Berlin"), whatever the system zone is.
LocalTime local_time_in_zone(std::string_view zone, WallTime instant);
// The instant of a naive local date-time in a named zone; a time that the zone skips or repeats
// takes the earlier instant.
WallTime wall_time_of_local(std::string_view zone, LocalDateTime local);

class Clock;

// A thread's part in the fake clock's event time, for as long as the object lives (on the device
// it does nothing). Made by `Clock::participate` on the thread that starts the participant, so
// that time cannot move on before the new thread runs; the new thread binds it to itself.
class ClockParticipation {
 public:
  ClockParticipation() = default;
  ClockParticipation(Clock* clock, int id) : clock_(clock), id_(id) {}
  ClockParticipation(ClockParticipation&& other) noexcept;
  ClockParticipation& operator=(ClockParticipation&& other) noexcept;
  ClockParticipation(const ClockParticipation&) = delete;
  ClockParticipation& operator=(const ClockParticipation&) = delete;
  ~ClockParticipation();

  // Makes the calling thread the participant (a thread started for it calls this first).
  void bind();

 private:
  Clock* clock_ = nullptr;
  int id_ = -1;
};

// Time as the program sees it. Every wait of the program goes through here, so that tests and the
// simulator run on virtual time.
class Clock {
 public:
  // `wait_for` without a deadline.
  static constexpr double forever = std::numeric_limits<double>::infinity();

  virtual ~Clock() = default;

  // Seconds on a clock that never jumps; only differences mean anything.
  virtual double monotonic() = 0;
  virtual WallTime wall() = 0;
  // The instant in the system's local time zone.
  virtual LocalTime local(WallTime instant) = 0;
  virtual void sleep(double seconds) = 0;
  // Waits on `cv` for at most `seconds` of this clock (`forever`: no deadline); may return early
  // or spuriously, so callers re-test their condition and their deadline.
  virtual void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        double seconds) = 0;
  // Wakes every thread in `wait_for` on `cv`. Every wake of a clock waiter goes through here: the
  // fake's event time marks the waiters runnable before they run, so that virtual time does not
  // move on between the wake and their return.
  virtual void notify_all(std::condition_variable& cv) = 0;

  // The calling thread (or the thread that it is about to start with the result) takes part in
  // event time under `name`.
  ClockParticipation participate(std::string name) { return ClockParticipation(this, join(std::move(name))); }

  LocalTime local_now() { return local(wall()); }

 protected:
  friend class ClockParticipation;
  // A new participant, runnable; -1 where the clock keeps none.
  virtual int join(std::string name) {
    (void)name;
    return -1;
  }
  virtual void bind(int id) { (void)id; }
  virtual void leave(int id) { (void)id; }
};

}  // namespace damvex
