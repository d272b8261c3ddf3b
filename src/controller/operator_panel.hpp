#pragma once

namespace damvex {

// The WLAN LED as an activity light for network work; GPIO errors are ignored.
void wlanactivity_led_set(bool wlanactivity_led_status);

}  // namespace damvex
