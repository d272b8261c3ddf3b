#pragma once

#include <atomic>

namespace damvex {

extern std::atomic<bool> netzwerk_watchdog_thread_running;

// The network watchdog; ends on the run flag.
void netzwerk_watchdog_thread();

}  // namespace damvex
