#include "controller/slow_decrease.hpp"

namespace damvex {

// Least form until the detection is built.
void slow_decrease_step() {}
int luftfeuchtigkeit_minutenzaehler = 0;

}  // namespace damvex
