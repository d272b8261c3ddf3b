#pragma once

#include <optional>

#include "sim_platform.hpp"

// Faults that the simulator brings upon the device at a time of day: a card that fills up, and a
// power cut (the process killed, as by kill -9).

namespace damvex::sim {

// Seconds after midnight, local time.
using TimeOfDay = int;
inline constexpr int seconds_per_day = 24 * 3600;

// "HH:MM" or "HH:MM:SS"; none for anything else.
std::optional<TimeOfDay> parse_time_of_day(const std::string& text, bool with_seconds);

struct Faults {
  // From the first minute at or after the start whose local time reads so, every write fails
  // with ENOSPC (a start within that minute starts on a full card).
  std::optional<TimeOfDay> disk_full_at;
  // At the first moment at or after the start whose local time reads so, the process is killed
  // with SIGKILL: no orderly end, no report, files as the moment left them.
  std::optional<TimeOfDay> kill_at;
};

// Before the program starts: a card that is full from the start is full at once; the later faults
// come from a thread that takes part in event time.
void start_faults(SimPlatform& sim, const Faults& faults);

}  // namespace damvex::sim
