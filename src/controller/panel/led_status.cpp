/*
 * Holds the status LED's flags and the single pending button action as two atomics, which threads
 * share without a lock. `get_led_mode` names the mode for a flag set, testing from the most urgent
 * flag down.
 */
#include "controller/panel/led_status.hpp"

namespace damvex {

std::atomic<int> ledwatchdog_status{0};
std::atomic<int> taste_aktion{0};

void tastenaktion_melden(int aktion) {
  // A failed exchange overwrites this local, not the action: with 2 pending, a new 1 is dropped.
  int none = 0;
  taste_aktion.compare_exchange_strong(none, aktion);
}

void tastenaktion_erledigt() { taste_aktion = 0; }

void led_status_set(int flag) { ledwatchdog_status.fetch_or(flag); }
void led_status_clear(int flag) { ledwatchdog_status.fetch_and(~flag); }
bool led_status_has(int flag) { return (ledwatchdog_status.load() & flag) != 0; }

std::string_view get_led_mode(int status) {
  if ((status & LED_STATUS_SOS) != 0) {
    return "sos";
  }
  if ((status & LED_STATUS_FAULT) != 0) {
    return "fault";
  }
  if ((status & (LED_STATUS_PLOMVAR | LED_STATUS_FORCED_PAUSE)) != 0) {
    return "plomvar";
  }
  if ((status & LED_STATUS_NORMAL) != 0) {
    return "normal";
  }
  if ((status & LED_STATUS_BOOT_NTP) != 0) {
    return "boot_ntp";
  }
  if ((status & LED_STATUS_BOOT_WIFI) != 0) {
    return "boot_wifi";
  }
  return "idle";
}

}  // namespace damvex
