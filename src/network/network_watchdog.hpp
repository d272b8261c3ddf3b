#pragma once

#include <atomic>

namespace damvex {

// The WLAN is unusable: set once by the start-up from the first link statistics, then by the
// network watchdog at every check. Its readers wait or use what they have while it is set.
extern std::atomic<bool> wlan_down;

extern std::atomic<bool> netzwerk_watchdog_thread_running;

// The network watchdog; ends on the run flag.
void netzwerk_watchdog_thread();

}  // namespace damvex
