#pragma once

namespace damvex {

// The WLAN LED as activity display: lit while a network task works. Until the operator panel is
// built it leaves the LED alone.
void wlanactivity_led_set(bool wlanactivity_led_status);

}  // namespace damvex
