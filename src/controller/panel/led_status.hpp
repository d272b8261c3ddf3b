#pragma once

#include <atomic>
#include <string_view>

namespace damvex {

// What the status LED shows: a set of bits that the control loop sets and clears on the main
// thread and the LED thread reads.
inline constexpr int LED_STATUS_BOOT_WIFI = 1;
inline constexpr int LED_STATUS_BOOT_NTP = 2;
inline constexpr int LED_STATUS_NORMAL = 4;
inline constexpr int LED_STATUS_PLOMVAR = 8;
inline constexpr int LED_STATUS_FAULT = 16;
inline constexpr int LED_STATUS_SOS = 32;
inline constexpr int LED_STATUS_FORCED_PAUSE = 64;

// `LedStatusFlags`; changed bit-wise so that the LED thread never sees a half-done change.
extern std::atomic<int> ledwatchdog_status;

void led_status_set(int flag);
void led_status_clear(int flag);
bool led_status_has(int flag);

// The LED mode of a flag set, by priority rather than by bit value: "sos", "fault", "plomvar"
// (economy or icing pause, or a forced pause), "normal", "boot_ntp", "boot_wifi" or "idle".
std::string_view get_led_mode(int status);

// A pending button action: 0 none, 1 to 4. The button thread writes it only while it is 0 (by
// compare-exchange); the main loop clears it after acting.
extern std::atomic<int> taste_aktion;
// The button thread hands an action over; one still pending is not overwritten.
void tastenaktion_melden(int aktion);
// The main loop has taken the pending action.
void tastenaktion_erledigt();

}  // namespace damvex
