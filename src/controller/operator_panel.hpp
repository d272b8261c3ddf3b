#pragma once

namespace damvex {

// The status LED in BCM numbering.
inline constexpr int ledwatchdog_gpio = 7;

// The status LED on (high) or off; GPIO errors reach the caller.
void led_set(bool on);

}  // namespace damvex
