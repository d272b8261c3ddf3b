#pragma once

#include <atomic>
#include <string>

#include "foundation/process/guarded.hpp"

namespace damvex {

// Display texts (host name or IP address) of the lower and the higher neighbouring device of the
// same kind, "127.0.0.1" when there is none, and of the device itself, "127.0.0.1" until the
// discovery has found it. Written only by the discovery thread; the two neighbours only through
// the ring-neighbour monitor (network/ring_neighbours.hpp).
extern Guarded<std::string> kleinerer_nachbar_ip_hostname;
extern Guarded<std::string> self_ip_hostname;
extern Guarded<std::string> groesserer_nachbar_ip_hostname;

extern std::atomic<bool> discover_network_thread_running;

// The mDNS neighbour discovery; ends on the run flag.
void discover_network_thread();

}  // namespace damvex
