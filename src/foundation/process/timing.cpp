#include "foundation/process/timing.hpp"

#include <algorithm>

#include "foundation/process/threads.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {
// Bounds how long a sleeping thread takes to notice the end of the program.
constexpr double pause_slice_seconds = 0.05;
}  // namespace

void pause(double seconds) {
  if (seconds <= 0) {
    return;
  }
  Clock& clock = platform().clock;
  const double deadline = clock.monotonic() + seconds;
  while (ausfuehrung_hauptprogramm.load()) {
    const double left = deadline - clock.monotonic();
    if (left <= 0) {
      return;
    }
    clock.sleep(std::min(left, pause_slice_seconds));
  }
}

LocalDateTime next_run_at(int hour, int minute, int second) {
  using namespace std::chrono;
  const LocalDateTime now = platform().clock.local_now().naive();
  const auto today = date::floor<date::days>(now);
  LocalDateTime at = LocalDateTime{today} + hours{hour} + minutes{minute} + seconds{second};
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
