#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "controller/switching/switching_table.hpp"

namespace damvex {

// Name and state of the automatic-mode line of the status page; main-thread state.
extern std::string automatik_name_html;
extern std::string automatik_wert_html;
// The prefix of the state text while a pause runs; it keeps its last value between passes.
extern std::string automatik_wert_praefix_html;

// The prefixes of the state text by the cause of the pause, and after a switch-off by the push
// button.
inline constexpr std::string_view automatik_praefix_minimaler_taupunkt_html =
    "n/v <font color=\"blue\">&#10052;</font> <b>TP<sub><small><font color=\"blue\">min</font></small></sub></b>";
inline constexpr std::string_view automatik_praefix_minimale_luftfeuchtigkeit_html =
    "n/v <font color=\"blue\">&#10052;</font> <b>%<sub><small><font color=\"blue\">min</font></small></sub></b>";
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

// The forced pause's transitions: it ends (with its cause), its end stops blocking, the whole
// pause is cancelled, it goes on with the carry-over from the day before, or the owner's push
// button switches off for the rest of the day from minute `jetzt`.
void zwangspause_beenden();
void zwangspause_ende_aufheben();
void zwangspause_aufheben();
void zwangspause_aus_uebertrag_fortsetzen(int minuten, const PauseCause& ursache);
void zwangspause_durch_taste_bis_tagesende(int jetzt);
// At a new day the minimum dew point has caused no pause yet.
void taupunktabschaltung_neuer_tag();
// The automatic-mode line while another feature's pause runs.
void automatikzeile_ohne_wert();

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

// Minutes added to the on-run length on a quick re-switch.
inline constexpr int sonderschaltung_automatisch_entfeuchten_verlaengerung = 20;

// The switching rules of the minute pass, run between the climate alarms and the relay decision:
// the timetable release of a humidity pause, the pause end at a moisture entry, the switch-on
// rule at the upper limit, the switch-off rule with its forced pause at the lower limits, the
// end of a release, and the automatic-mode line of the status page. The rules only write the
// switching table; the relay decision of the same pass carries it out. A room monitor (no
// dehumidifier) gets its status texts only.
void switching_rules_step();

}  // namespace damvex
