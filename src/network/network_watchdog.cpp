#include "network/network_watchdog.hpp"

#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> netzwerk_watchdog_thread_running{false};

// Least form until the network watchdog exists: it only stays alive.
void netzwerk_watchdog_thread() { stand_in_thread(netzwerk_watchdog_thread_running, "netzwerk_watchdog_thread"); }

}  // namespace damvex
