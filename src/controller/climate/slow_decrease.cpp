#include "controller/climate/slow_decrease.hpp"

namespace damvex {

// Least form until the detection is built.
void slow_decrease_step() {}
int luftfeuchtigkeit_minutenzaehler = 0;
double luftfeuchtigkeit_30_minuten = -1;
double luftfeuchtigkeit_60_minuten = -1;

}  // namespace damvex
