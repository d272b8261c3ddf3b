#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace damvex {

// The detection of slowly decreasing humidity, a step of the minute pass after the economy and
// icing pause: while the dehumidifier runs and its power is measured, the fall of the mean
// humidity in the second half-hour of a run is compared with the reference; a fall below the
// setting's share of it is a moisture entry, announced with the moisture-entry mail.
void slow_decrease_step();
// Minute of the current measuring window of the slow-decrease detection (0..61; 30 and 60 are
// its marks, 61 = window evaluated); main-thread state.
extern int luftfeuchtigkeit_minutenzaehler;
// Mean humidity (% rH) taken at the window's 30- and 60-minute marks; -1 = not taken. Reset at
// every switch-on; main-thread state.
extern double luftfeuchtigkeit_30_minuten;
extern double luftfeuchtigkeit_60_minuten;
// The measuring window starts again at minute 0: after a device fault its marks are taken anew
// when it reaches them, a switch-on also discards them at once.
void luftfeuchtigkeit_messfenster_neu_starten();
void luftfeuchtigkeit_messfenster_und_marken_neu_starten();
// The reference fall of the mean humidity between the two marks, percentage points; 0 while fewer
// than three runs are stored. Main-thread state.
extern double referenz_luftentfeuchtung;

// A window is evaluated only above this humidity at its 60-minute mark (% rH); a fall is stored
// from this many points on; the reference exists from this many stored falls on.
inline constexpr double referenz_mindestfeuchte = 60.0;
inline constexpr double referenz_mindestdifferenz = 2.0;
inline constexpr int referenz_mindestanzahl = 3;

// The reference file in the web root (line 1: the number of stored falls, line 2: their sum), the
// new version while it is written and the previous version.
std::string dateiname_referenz();      // damvex_referenz.dat
std::string dateiname_referenz_bak();  // damvex_referenz.bak

// The (count, sum) of a reference file's text; a missing or empty line is 0. A text of nothing but
// blanks, and a line that is no
// number (line 1 a whole number of at least 0, line 2 a finite decimal) throws `Error` naming
// `path`, never the text.
std::pair<int, double> parse_referenz_luftentfeuchtung(std::string_view text, const std::string& path);

// The reference from the stored runs (mean fall, 2 decimals; 0 while fewer than three are
// stored). Unless `read_only`, a fall of at least 2.0 points is added to the file first; a file
// that cannot be written is logged and the reference still comes back.
double calc_referenz_luftentfeuchtung(double humidity_30, double humidity_60, bool read_only);

// ---- transitions for the subsystems below (bound by `bind_subsystems`)
// The tank's complete reset: the stored runs (`damvex_referenz.dat` and its copy) deleted and the
// reference 0.
void referenz_luftentfeuchtung_loeschen();
// The reference from the stored runs, read only (the power meter's start-up).
void referenz_luftentfeuchtung_einlesen();


}  // namespace damvex
