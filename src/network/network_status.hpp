#pragma once

#include <optional>
#include <string>

namespace damvex {

// The device's own IPv4 address on the default route: the kernel chooses it for a datagram
// socket towards a public address (nothing is sent). None without a route, on a socket error and
// for a loopback address.
std::optional<std::string> get_self_ip();

}  // namespace damvex
