#pragma once

#include <atomic>

namespace damvex {

extern std::atomic<bool> discover_network_thread_running;

// The mDNS neighbour discovery; ends on the run flag.
void discover_network_thread();

}  // namespace damvex
