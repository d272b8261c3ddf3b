#include "controller/operator_panel.hpp"

namespace damvex {

// Least form until the LEDs exist: nothing lights.
void wlanactivity_led_set(bool) {}

}  // namespace damvex
