/*
 * Keeps the LED state as an atomic bit mask, so concurrent changes to different bits are not lost.
 */
#include "controller/led_status.hpp"

namespace damvex {

std::atomic<int> ledwatchdog_status{0};
std::atomic<int> taste_aktion{0};

void led_status_set(int flag) { ledwatchdog_status.fetch_or(flag); }
void led_status_clear(int flag) { ledwatchdog_status.fetch_and(~flag); }
bool led_status_has(int flag) { return (ledwatchdog_status.load() & flag) != 0; }

}  // namespace damvex
