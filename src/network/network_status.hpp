#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "foundation/device/network_state.hpp"
#include "foundation/process/guarded.hpp"

namespace damvex {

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

// The own address found by the last `check_self_ip` (empty without one) and the name server in
// use ("<leer>" without one).
extern Guarded<std::string> active_self_ip;
extern Guarded<std::string> self_dns;

// The start-up's wait for the network: up to `max_attempts` looks, `interval_s` apart, for a
// default gateway in the kernel's routing table, which becomes `gateway_ip`; a WLAN interface
// that carries the route becomes `wlan_interface`.
void wait_for_wlan(int max_attempts = 9, double interval_s = 10.0);

// The first name server of /etc/resolv.conf that is no loopback address; "<leer>" without one.
std::string get_dns();

// Refreshes `active_self_ip` and `self_dns`; a changed own address is stored in setting 004 and
// saved without a mail. Lights the WLAN LED while it works.
void check_self_ip();

// Makes sure the DNS tools (`dig`) are there. Until the network subsystem is built a missing tool
// is only reported in the verbose log.
void check_raspian_dnsutils();

}  // namespace damvex
