#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace damvex {

// The own subnet as the access-point completion and the neighbour discovery see it. `reason` is
// empty when ok, else one of "no_active_address", "invalid_address", "loopback_address",
// "ip_command_exception", "ip_command_failed", "address_not_assigned", "invalid_prefix",
// "no_usable_host_range".
struct NetworkInfoResult {
  bool ok = false;
  std::string reason;
  std::optional<std::string> first_host;
  std::optional<std::string> subnet_mask;
  std::uint64_t host_count = 0;
  std::string detail;

  bool operator==(const NetworkInfoResult&) const = default;
};

// The subnet of the own address `ip_addr` (none allowed), from the prefix that
// `ip -4 -o addr show scope global` lists for exactly that address.
NetworkInfoResult get_network_info(const std::optional<std::string>& ip_addr);

// The same with the index of the interface that carries the address (0 unless ok), which the
// mDNS responder is bound to.
struct OwnNetwork {
  NetworkInfoResult info;
  int interface_index = 0;
};
OwnNetwork get_own_network(const std::optional<std::string>& ip_addr);

// The prefix text (one or two digits) of the "inet <address>/<prefix>" word pair of the `ip -o addr`
// output that names exactly `address`; none when no line does.
std::optional<std::string> assigned_prefix(std::string_view ip_output, std::string_view address);

// The interface index ("3:" opens the line) of the `ip -o addr` line that names exactly `address`.
std::optional<int> interface_index_of(std::string_view ip_output, std::string_view address);

// An IPv4 address in host byte order as "a.b.c.d".
std::string dotted_ipv4(std::uint32_t host_order);

}  // namespace damvex
