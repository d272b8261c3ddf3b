#include "controller/operator_panel.hpp"

namespace damvex {

void wlanactivity_led_set(bool /*wlanactivity_led_status*/) {}

}  // namespace damvex
