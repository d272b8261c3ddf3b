#pragma once

#include <chrono>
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

// Time as the program sees it. Every wait of the program goes through here, so that tests and the
// simulator run on virtual time.
class Clock {
 public:
  virtual ~Clock() = default;

  // Seconds on a clock that never jumps; only differences mean anything.
  virtual double monotonic() = 0;
  virtual WallTime wall() = 0;
  // The instant in the system's local time zone.
  virtual LocalTime local(WallTime instant) = 0;
  virtual void sleep(double seconds) = 0;
  // Waits on `cv` for at most `seconds` of this clock; may return early or spuriously, so callers
  // re-test their condition and their deadline.
  virtual void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        double seconds) = 0;

  LocalTime local_now() { return local(wall()); }
};

}  // namespace damvex
