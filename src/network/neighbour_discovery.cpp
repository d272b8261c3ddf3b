#include "network/neighbour_discovery.hpp"

#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

Guarded<std::string> kleinerer_nachbar_ip_hostname{"127.0.0.1"};
Guarded<std::string> self_ip_hostname{"127.0.0.1"};
Guarded<std::string> groesserer_nachbar_ip_hostname{"127.0.0.1"};
std::atomic<bool> discover_network_thread_running{false};

// Least form until the neighbour discovery exists: it only stays alive.
void discover_network_thread() { stand_in_thread(discover_network_thread_running, "discover_network_thread"); }

}  // namespace damvex
