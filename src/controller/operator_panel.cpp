#include "controller/operator_panel.hpp"

#include "platform/platform.hpp"

namespace damvex {

void led_set(bool on) { platform().gpio.write(ledwatchdog_gpio, on ? Level::high : Level::low); }

// Least form until the LEDs exist: nothing lights.
void wlanactivity_led_set(bool) {}

}  // namespace damvex
