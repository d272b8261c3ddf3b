#include "network/network_status.hpp"

#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> wlan_down{false};
Guarded<std::string> wlan_interface{std::string("wlan0")};

namespace {

// A public resolver that is always routed; only the route towards it matters.
constexpr const char* route_probe_address = "8.8.8.8";
constexpr int route_probe_port = 80;

}  // namespace

std::optional<std::string> get_self_ip() {
  std::optional<std::string> address = platform().routing.source_address_towards(route_probe_address, route_probe_port);
  if (!address || address->empty() || address->rfind("127.", 0) == 0) {
    return std::nullopt;
  }
  return address;
}

Guarded<std::string> gateway_ip{std::string("127.0.0.1")};

}  // namespace damvex
