#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "controller/measurements/loop_flags.hpp"
#include "foundation/logs/clock_values.hpp"
#include "platform/clock.hpp"

namespace damvex {

// The main loop of the controller. A wait loop wakes at every second that the clock thread
// publishes (and at once on a stop request) and handles the per-second duties; whenever the wait ends (at the start pass, at a new minute, early for a button action
// or a web command) one cycle of the outer loop runs, and at a new minute (and at the start pass)
// the cycle ends with the minute pass, which carries out the measurement, control and output
// steps in their fixed order. Everything here runs on the main thread.

// ---- loop state, written only by the main thread; start values in the comments

extern bool tageswechsel;                 // false: this cycle saw a day change
extern int lt_sekunde_ausgabe;            // -1: the last second the wait loop handled
extern int lt_wochentag_morgen;           // 99: the weekday after the one seen in the last second
// Empty: the day (year, day of the year) last processed, so the start pass is always a day change.
extern std::optional<std::pair<int, int>> lt_tag_letzte_datenerfassung;
// -1: the minute whose minute pass completed last; the start-up sets it just before the loop.
extern int lt_zeitinminuten_letzte_datenerfassung;
// The next run of the merge of the yearly averages; the start-up sets the next full hour. Until
// then it lies in the past, so a loop entered without it merges at its first cycle.
extern LocalDateTime ts_next_jahresdurchschnitt;
// The loop starts: no minute pass has completed, and the merge falls due at the next full hour.
void minutenschleife_vorbereiten();

// Minute passes between two clock checks, and those left until the next one.
inline constexpr int ntp_polling_check_internet_intervall = 60;
extern int ntp_polling_counter;           // 60

// The weekday names by `lt_wochentag` (0 = Monday).
inline constexpr std::array<std::string_view, 7> liste_wochentag{
    "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Sonnabend", "Sonntag"};

// ---- the three pieces of the loop

// One poll of the wait loop: the per-second duties when a second is new, the new-minute test,
// the sleep until the next published second (0.1 s during a calibration hold, whose second gets
// its minute test in the poll after) and the stop test, which ends the program in order and does
// not return. True when the wait ends.
bool wait_poll();
// One cycle of the outer loop: watchdog counter, identity heartbeat, button action, the 23:59
// work, day change, hourly merge, rebuild and, at a new minute or the start pass, the minute pass.
void run_cycle();
// The minute pass.
void minute_pass();

// The steps of a cycle, in their order after the button and the 23:59 work. The day change is
// true when it turned the loop over to a new day; the minute pass runs it again after its wait for
// the room's values.
bool day_change_step();
// The day change for the clock record `uhr`, read once by the caller.
bool day_change_for(const ClockValues& uhr);
void hourly_merge_step();
// The rebuild of today's switching table; `run_cycle` calls it at the start pass and whenever
// `config_aenderung` is set.
void rebuild_step();

// The loop, entered once by the start-up sequence; it never returns. A failure that escapes a step
// is logged, leaves its restart reason and reboots the device (in a test installation the program
// exits).
[[noreturn]] void minute_scheduler();

}  // namespace damvex
