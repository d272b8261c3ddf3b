#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "foundation/guarded.hpp"

namespace damvex {

// The WLAN is unusable: set once by the start-up from the first link statistics, then by the
// network watchdog at every check. Its readers wait or use what they have while it is set.
extern std::atomic<bool> wlan_down;

// The WLAN interface that the whole system uses; "wlan0" unless the start-up finds the default
// route on another WLAN interface.
extern Guarded<std::string> wlan_interface;

// The device's own IPv4 address on the default route: the kernel chooses it for a datagram
// socket towards a public address (nothing is sent). None without a route, on a socket error and
// for a loopback address.
std::optional<std::string> get_self_ip();

// The current default gateway; "127.0.0.1" while none is known. A fallback time server of the
// NTP set-up.
extern Guarded<std::string> gateway_ip;

}  // namespace damvex
