/*
 * Parses times of day and brings the timed faults upon the simulated device. start_faults applies
 * a full card at once if the start falls within its minute; other faults become delays with a
 * function to call, run in order by a detached thread on the fake clock.
 */
#include "sim_faults.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

namespace damvex::sim {

namespace {

double seconds_of_day(const LocalTime& t) {
  return t.hour * 3600.0 + t.minute * 60.0 + t.second + t.microsecond / 1e6;
}

// Virtual seconds from now to the next moment at or after now whose local time of day is `at`
// (a change of summer time in between is not allowed for).
double seconds_until(FakeClock& clock, TimeOfDay at) {
  const double now = seconds_of_day(clock.local_now());
  const double left = at - now;
  return left >= 0 ? left : left + seconds_per_day;
}

// SIGKILL runs no exit handlers, so buffered trace and report text must be flushed first or it
// would be lost.
void kill_now(SimPlatform& sim) {
  sim.trace.line("kill");
  sim.trace.flush();
  std::cout.flush();
  ::kill(::getpid(), SIGKILL);
}

void fill_disk(SimPlatform& sim) {
  sim.fake.fs.set_no_space(true);
  sim.trace.line("disk full");
}

struct DueFault {
  double after_s;
  void (*act)(SimPlatform&);
};

}  // namespace

std::optional<TimeOfDay> parse_time_of_day(const std::string& text, bool with_seconds) {
  int h = -1;
  int m = -1;
  int s = 0;
  int used = 0;
  // The %n stores how many characters were read and does not count as a field. For "12:30x" it
  // gives 5 against a size of 6, so trailing text is refused.
  const int fields = with_seconds ? std::sscanf(text.c_str(), "%2d:%2d:%2d%n", &h, &m, &s, &used)
                                  : std::sscanf(text.c_str(), "%2d:%2d%n", &h, &m, &used);
  if (fields != (with_seconds ? 3 : 2) || used != static_cast<int>(text.size()) || h < 0 || h > 23 || m < 0 ||
      m > 59 || s < 0 || s > 59) {
    return std::nullopt;
  }
  return h * 3600 + m * 60 + s;
}

void start_faults(SimPlatform& sim, const Faults& faults) {
  FakeClock& clock = sim.fake.clock;
  std::vector<DueFault> due;
  if (faults.disk_full_at) {
    // Within the named minute the card is full already.
    const double left = seconds_until(clock, *faults.disk_full_at);
    // For 14:30 and a start at 14:30:20 the delay wraps to 86380 s; 86400 - 86380 = 20 is below
    // 60, so the card is full now.
    if (seconds_per_day - left < 60.0 || left == 0) {
      fill_disk(sim);
    } else {
      due.push_back({left, fill_disk});
    }
  }
  if (faults.kill_at) {
    due.push_back({seconds_until(clock, *faults.kill_at), kill_now});
  }
  if (due.empty()) {
    return;
  }
  // The thread sleeps through the list from front to back, so the earliest fault must come first.
  std::sort(due.begin(), due.end(), [](const DueFault& a, const DueFault& b) { return a.after_s < b.after_s; });
  std::thread([&sim, due, participation = clock.participate("sim_faults")]() mutable {
    participation.bind();
    FakeClock& clock = sim.fake.clock;
    const double start = clock.monotonic();
    for (const DueFault& d : due) {
      const double left = start + d.after_s - clock.monotonic();
      if (left > 0) {
        clock.sleep(left);
      }
      d.act(sim);
    }
  }).detach();
}

}  // namespace damvex::sim
