#include "controller/climate/slow_decrease.hpp"

namespace damvex {

// Least form until the detection is built.
void slow_decrease_step() {}
int luftfeuchtigkeit_minutenzaehler = 0;
double luftfeuchtigkeit_30_minuten = -1;
double luftfeuchtigkeit_60_minuten = -1;
double referenz_luftentfeuchtung = 0.0;
double calc_referenz_luftentfeuchtung(double, double, bool) { return 0.0; }

}  // namespace damvex
