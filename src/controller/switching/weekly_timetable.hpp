#pragma once

#include <array>
#include <string>
#include <string_view>

#include "controller/measurements/minute_table.hpp"
#include "foundation/files/front_end_files.hpp"
#include "foundation/text/guarded.hpp"

namespace damvex {

inline constexpr int timetable_days = 7;
inline constexpr int timetable_slots = 48;  // half-hours of the local day
inline constexpr int timetable_slot_minutes = 30;

// The owner's weekly plan: 7 days from Monday (the numbering of `lt_wochentag`), 48 half-hour
// slots each, 1 = on by timetable.
using WeeklyTimetable = std::array<std::array<int, timetable_slots>, timetable_days>;


// The plan as last read; all zeros before the first read and after a failed one.
extern Guarded<WeeklyTimetable> dayData;
// Today's row of `dayData`, each slot repeated for its 30 minutes.
extern Guarded<MinuteTable<int>> trelvix_schalttabelle_inminuten;

// The acceptance rules over the bytes of the file: valid UTF-8, the `var sheetData = [...]`
// assignment (its array text runs to the last "]" of the file), a literal of nested lists,
// numbers and quoted texts, 7 days of 48 values 0, 1, "0" or "1". Throws `Error` whose text is
// the reason the minute loop logs.
WeeklyTimetable parse_schaltzeit_js(std::string_view content);

// The timetable's minute plan for one day row.
MinuteTable<int> expand_timetable_day(const std::array<int, timetable_slots>& day);

// Writes the all-off default file and hands it to the web server's user; throws when the write
// fails.
void create_default_schaltzeiten();
// True when the file exists and passes the acceptance rules.
bool is_valid_new_format();
// The start-up check: a missing or invalid file is replaced by the default.
void check_schaltzeiten();

// The minute loop's read for the weekday `wochentag` (0 = Monday): sets `dayData` and
// `trelvix_schalttabelle_inminuten`, or on any failure both to all zeros with a verbose line.
// Never writes the file; only the next start replaces an invalid one. True when it was read.
bool readfile_schaltzeit_js(int wochentag);

}  // namespace damvex
