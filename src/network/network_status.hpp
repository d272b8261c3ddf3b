#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/device/network_state.hpp"
#include "foundation/text/guarded.hpp"

namespace damvex {

// The WLAN interface that the whole system uses; "wlan0" unless the start-up finds the default
// route on another WLAN interface.
extern Guarded<std::string> wlan_interface;

// The device's own IPv4 address on the default route: the kernel chooses it for a datagram
// socket towards a public address (nothing is sent). None without a route, on a socket error and
// for a loopback address.
std::optional<std::string> get_self_ip();

// The default gateway found by the start-up's wait; "127.0.0.1" while none is known. Later
// changes of the route are not followed. A fallback time server of the NTP set-up.
extern Guarded<std::string> gateway_ip;

// The own address found by the last `check_self_ip` (empty without one) and the name server in
// use ("<leer>" without one; empty before the first look).
extern Guarded<std::string> active_self_ip;
extern Guarded<std::string> self_dns;

// Asks the neighbour discovery to resolve every announced name again; set when the own address
// went or changed, cleared by the discovery.
extern std::atomic<bool> discover_network_now;
// The discovery takes the request: true when one was made, and it is cleared.
bool erneute_namensaufloesung_abholen();

// The WLAN interfaces that `iw dev` lists, in its order; empty when it fails.
std::vector<std::string> get_wifi_interfaces();

// Sets `gateway_ip` from the first default route of the kernel's routing table that goes through
// a gateway; without one it keeps its value.
void check_default_gateway();

// The start-up's wait for the network: up to `max_attempts` looks, `interval_s` apart, for a
// default gateway; a WLAN interface that carries the default route becomes `wlan_interface`.
// Ends with the status lines of the gateway and the interface.
void wait_for_wlan(int max_attempts = 9, double interval_s = 10.0);

// The first name server of /etc/resolv.conf other than 127.0.0.1; "<leer>" without one.
std::string get_dns();

// Refreshes `active_self_ip` and `self_dns`. A changed own address is stored in setting 004 and
// saved without a mail, then logged, mailed and registered with the portal. Lights the WLAN LED
// while it looks.
void check_self_ip();

// Makes sure the DNS tools (`dig`) are there: installs them when the internet is reachable within
// 20 s.
void check_raspian_dnsutils();

// Readers of the tools' outputs and the system's files.
// The gateway of the first line of /proc/net/route with destination 00000000 and the gateway
// flag; a default line that does not parse is skipped and, with `unreadable`, handed out.
std::optional<std::string> gateway_from_route_table(std::string_view table,
                                                    std::vector<std::string>* unreadable = nullptr);
// The interface names of the "Interface <name>" lines of `iw dev`.
std::vector<std::string> wifi_interfaces_from_iw(std::string_view output);
// The word after "dev" of every "default ..." line of `ip route show`, in order.
std::vector<std::string> default_route_devices(std::string_view output);
// The name server of a resolv.conf text as `get_dns` takes it.
std::string dns_from_resolv_conf(std::string_view conf);

}  // namespace damvex
