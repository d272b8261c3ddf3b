// Least form until the slow-decrease detection is built: its window counter.
#include "controller/slow_decrease.hpp"

namespace damvex {

int luftfeuchtigkeit_minutenzaehler = 0;

}  // namespace damvex
