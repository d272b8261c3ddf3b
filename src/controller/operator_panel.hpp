#pragma once

namespace damvex {

// The status LED in BCM numbering.
inline constexpr int ledwatchdog_gpio = 7;

// The status LED on (high) or off; GPIO errors reach the caller.
void led_set(bool on);

// The WLAN LED as an activity light for network work; GPIO errors are ignored.
void wlanactivity_led_set(bool wlanactivity_led_status);

}  // namespace damvex
