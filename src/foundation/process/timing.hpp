#pragma once

#include <optional>

#include "platform/clock.hpp"

namespace damvex {

// The interruptible sleep of every background thread: it ends at the deadline, or at once when the
// run flag `ausfuehrung_hauptprogramm` is or becomes clear (clearing it wakes every sleeper).
// Callers test the flag after it.
void pause(double seconds);

// The next local date-time with this time of day: today when now lies strictly before it, else
// tomorrow. Naive local arithmetic: a day is a calendar day, whatever the zone does.
LocalDateTime next_run_at(int hour, int minute, int second = 0);
// The start of the hour after `from` (default: now).
LocalDateTime next_full_hour_run_at(std::optional<LocalDateTime> from = std::nullopt);

}  // namespace damvex
