#pragma once

#include <atomic>

namespace damvex {

extern std::atomic<bool> ble_leistung_status_thread_running;

// Watts of the dehumidifier plugs that answered the last poll; -1 when not known, and whenever a
// switch-on is requested.
extern std::atomic<int> messung_leistungsaufnahme_ble;

// Called just before a "Standard" "on" order: the plugs' power history from before no longer
// counts.
void standard_ble_mark_on_requested();

// The plug power polling and plug status checks; ends on the run flag or on `ble_stop_event`.
void ble_leistung_status_thread();

}  // namespace damvex
