#pragma once

#include <string>
#include <string_view>

#include "controller/switching_table.hpp"

namespace damvex {

// Name and state of the automatic-mode line of the status page; main-thread state. Until the
// switching rules are built they keep their start values.
extern std::string automatik_name_html;
extern std::string automatik_wert_html;
// The prefix of the state text while a pause runs; it keeps its last value between passes.
extern std::string automatik_wert_praefix_html;

// The prefix after a switch-off by the push button.
inline constexpr std::string_view automatik_praefix_taste_aus_html =
    "n/v  <img src=\"./images/power.png\" height=\"12\" width=\"12\" alt=\"manueller Aus-Taster\" "
    "title=\"manueller Aus-Taster\">";

// When a pause begins, the status lines of the other features go back to their resting texts:
// the on-period rise, the device fault (with the tank fill) and the economy pause.
void reset_other_status_lines();

// The forced pause after reaching the lower limits; main-thread state. Remaining minutes (0 =
// none), the minute at which it stops blocking the switch-on rule (-1 = no pause, at most 1440),
// its cause, whether the last pause was too long, and whether the minimum dew point caused a
// pause today (cleared at the day change).
extern int sonderschaltung_entfeuchtet_gesamt;
extern int lt_zeitinminuten_sonderschaltung_entfeuchtet_ende;
extern PauseCause pausenursache;
extern bool sonderschaltung_entfeuchtet_verkleinern;
extern bool abschaltung_minimaler_taupunkt;

// The timetable release; main-thread state. Clearing the release sets all six to these start
// values.
extern bool zeitschaltfreigabe_aktiv;                          // false
extern int zeitschaltfreigabe_schaltzeit_startminute;          // -1: first minute of the released block
extern int zeitschaltfreigabe_startminute;                     // -1: minute the release began
extern int zeitschaltfreigabe_endminute;                       // -1: first minute after the block
extern int zeitschaltfreigabe_urspruengliches_pausenende;      // -1: the pause end it cancelled
extern double zeitschaltfreigabe_start_luftfeuchtigkeit;       // 0.0: mean humidity at the release

// Sets the release fields back to their start values (no release).
void clear_timetable_release();

// The switching rules of the minute pass: switch-on, switch-off with forced pause, timetable
// release. Until the rules are built it does nothing.
void switching_rules_step();

}  // namespace damvex
