/*
 * Reads the system's steady and wall clocks, breaks an instant down into local calendar fields,
 * and does the sleeps and condition waits of the platform clock.
 */
#include "platform/linux/linux_clock.hpp"

#include <ctime>
#include <thread>

namespace damvex {

double LinuxClock::monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

WallTime LinuxClock::wall() { return std::chrono::system_clock::now(); }

LocalTime LinuxClock::local(WallTime instant) {
  using namespace std::chrono;
  // Rounded down, not towards zero, so the microseconds stay within 0 to 999999 even before 1970:
  // -0.25 s becomes second -1 and 750000 us.
  const auto us = date::floor<microseconds>(instant);
  const auto secs = date::floor<seconds>(us);
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.microsecond = static_cast<int>((us - secs).count());
  // Monday becomes 0 and Sunday 6.
  lt.weekday = (tm.tm_wday + 6) % 7;  // tm counts from Sunday
  lt.yearday = tm.tm_yday + 1;        // tm counts from 0
  lt.dst = tm.tm_isdst > 0 ? 1 : (tm.tm_isdst == 0 ? 0 : -1);
  lt.utc_offset_s = tm.tm_gmtoff;
  lt.zone_abbrev = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return lt;
}

void LinuxClock::sleep(double seconds) {
  if (seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

void LinuxClock::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          double seconds) {
  // The caller holds `lock` and must check its condition again afterwards, as a wait may end
  // without a notification. Zero or less returns at once, with the lock never given up.
  if (seconds == forever) {
    cv.wait(lock);
  } else if (seconds > 0) {
    cv.wait_for(lock, std::chrono::duration<double>(seconds));
  }
}

void LinuxClock::notify_all(std::condition_variable& cv) { cv.notify_all(); }

}  // namespace damvex
