#pragma once

#include <atomic>

#include "foundation/process/event.hpp"

namespace damvex {

extern std::atomic<bool> wlan_scan_thread_running;
// Set by `end_all_threads`.
extern Event wlan_scan_stop_event;

// The WLAN scan for the front end; ends on the run flag or on `wlan_scan_stop_event`.
void wlan_scan_thread();

}  // namespace damvex
