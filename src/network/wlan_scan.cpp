#include "network/wlan_scan.hpp"

#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> wlan_scan_thread_running{false};
Event wlan_scan_stop_event;

// Least form until the WLAN scan exists: it only stays alive.
void wlan_scan_thread() { stand_in_thread(wlan_scan_thread_running, "wlan_scan_thread", &wlan_scan_stop_event); }

}  // namespace damvex
