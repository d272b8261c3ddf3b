/*
 * Waits that end early when the run flag clears, and the next due times of scheduled work,
 * computed from the platform clock's naive local time.
 */
#include "foundation/process/timing.hpp"

#include "foundation/process/threads.hpp"
#include "platform/platform.hpp"

namespace damvex {

void pause(double seconds) {
  if (seconds > 0) {
    ausfuehrung_hauptprogramm.wait_while_set(seconds);
  }
}

LocalDateTime next_run_at(int hour, int minute, int second) {
  using namespace std::chrono;
  const LocalDateTime now = platform().clock.local_now().naive();
  const auto today = date::floor<date::days>(now);
  LocalDateTime at = LocalDateTime{today} + hours{hour} + minutes{minute} + seconds{second};
  // At exactly the asked time the result is tomorrow: 03:00:00 asked at 03:00:00 gives the next
  // day.
  if (!(now < at)) {
    at += date::days{1};
  }
  return at;
}

LocalDateTime next_full_hour_run_at(std::optional<LocalDateTime> from) {
  using namespace std::chrono;
  const LocalDateTime start = from ? *from : platform().clock.local_now().naive();
  return date::floor<hours>(start) + hours{1};
}

}  // namespace damvex
