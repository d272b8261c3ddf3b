#pragma once

#include <atomic>

namespace damvex {

extern std::atomic<bool> ble_leistung_status_thread_running;

// The plug power polling and plug status checks; ends on the run flag or on `ble_stop_event`.
void ble_leistung_status_thread();

}  // namespace damvex
