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

// The forced pause, main-thread state: remaining minutes (0 = none), the minute of the day at
// which it stops blocking the switch-on rule (-1 = no pause, at most 1440) and its cause.
extern int sonderschaltung_entfeuchtet_gesamt;
extern int lt_zeitinminuten_sonderschaltung_entfeuchtet_ende;
extern PauseCause pausenursache;

// The timetable release that ends a humidity pause early, main-thread state.
extern bool zeitschaltfreigabe_aktiv;
extern int zeitschaltfreigabe_schaltzeit_startminute;   // first minute of the released block
extern int zeitschaltfreigabe_startminute;              // minute at which the release began
extern int zeitschaltfreigabe_endminute;                // first minute after the block, at most 1440
extern int zeitschaltfreigabe_urspruengliches_pausenende;  // the pause end that the release cancelled
extern double zeitschaltfreigabe_start_luftfeuchtigkeit;   // mean humidity at the release

// Sets the release fields back to their start values (no release).
void clear_timetable_release();

// When a pause begins, the status lines of the other features go back to their resting texts:
// the on-period rise, the device fault (with the tank fill) and the economy pause.
void reset_other_status_lines();

}  // namespace damvex
