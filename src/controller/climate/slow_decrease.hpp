#pragma once

namespace damvex {

// The detection of slowly decreasing humidity, a step of the minute pass after the economy and
// icing pause. Until the detection is built it does nothing.
void slow_decrease_step();
// Minute of the current measuring window of the slow-decrease detection (0..61; 30 and 60 are
// its marks, 61 = window evaluated); main-thread state.
extern int luftfeuchtigkeit_minutenzaehler;
// Mean humidity (% rH) taken at the window's 30- and 60-minute marks; -1 = not taken. Reset at
// every switch-on; main-thread state.
extern double luftfeuchtigkeit_30_minuten;
extern double luftfeuchtigkeit_60_minuten;
// The reference fall of the mean humidity between the two marks, percentage points; 0 while fewer
// than three runs are stored. Main-thread state.
extern double referenz_luftentfeuchtung;
// The reference from the stored runs; unless `read_only`, the run's fall is stored first. Until
// the detection is built there is nothing stored and it gives 0.
double calc_referenz_luftentfeuchtung(double humidity_30, double humidity_60, bool read_only);

}  // namespace damvex
