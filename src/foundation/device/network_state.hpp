#pragma once

#include <atomic>

namespace damvex {

// The WLAN is unusable: set once by the start-up from the first link statistics, then by the
// network watchdog at every check. Its readers wait or use what they have while it is set.
extern std::atomic<bool> wlan_down;
// The network watchdog found the WLAN unusable, or usable again.
void wlan_ausgefallen();
void wlan_nutzbar();
// The start-up's first link statistics: without an access point the WLAN counts as down.
void wlan_zustand_festlegen(bool ausgefallen);

// The last internet check reached the internet; written by the internet-check thread only.
extern std::atomic<bool> internet_connectivity;
// The internet check ended: whether one of its hosts answered.
void internetverbindung_festgestellt(bool online);

}  // namespace damvex
