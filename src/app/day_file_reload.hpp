#pragma once

namespace damvex {

// Reloads today's measurement tables from today's day file, or from the newest copy of it that
// reads without fault; at the start pass also the switching column, so that the plan of the whole
// day, as the previous run had it, comes back. Damaged candidates are deleted. Each candidate is
// read into tables of its own, and only a clean read is taken over: a damaged file changes
// nothing in memory. When no candidate reads clean, the measurement tables become all 0 at the
// start pass and at a day change; at any other rebuild they keep what the minute passes stored,
// so that the next write of the day file cannot overwrite the day with zeros.
void reload_todays_day_file(bool start_pass, bool day_change);

}  // namespace damvex
