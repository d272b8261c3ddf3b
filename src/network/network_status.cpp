#include "network/network_status.hpp"

#include <sstream>
#include <vector>

#include "controller/panel/operator_panel.hpp"
#include "foundation/device/network_probes.hpp"
#include "foundation/files/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/config_save.hpp"
#include "foundation/settings/settings.hpp"
#include "platform/platform.hpp"

namespace damvex {

Guarded<std::string> wlan_interface{std::string("wlan0")};

namespace {

// A public resolver that is always routed; only the route towards it matters.
constexpr const char* route_probe_address = "8.8.8.8";
constexpr int route_probe_port = 80;

struct DefaultRoute {
  std::string interface;
  std::string gateway;
};

// The default route of /proc/net/route (addresses in the kernel's hexadecimal, little-endian
// form); none without one.
std::optional<DefaultRoute> default_route() {
  const std::optional<std::string> table = read_file_text(root_path("/proc/net/route"));
  if (!table) {
    return std::nullopt;
  }
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface;
    std::string destination;
    std::string gateway;
    if (!(fields >> iface >> destination >> gateway) || destination != "00000000" || gateway.size() != 8 ||
        gateway.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
      continue;
    }
    const unsigned long raw = std::stoul(gateway, nullptr, 16);
    const std::string address = std::to_string(raw & 0xFF) + "." + std::to_string((raw >> 8) & 0xFF) + "." +
                                std::to_string((raw >> 16) & 0xFF) + "." + std::to_string((raw >> 24) & 0xFF);
    if (address != "0.0.0.0") {
      return DefaultRoute{iface, address};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> get_self_ip() {
  std::optional<std::string> address = platform().routing.source_address_towards(route_probe_address, route_probe_port);
  if (!address || address->empty() || address->rfind("127.", 0) == 0) {
    return std::nullopt;
  }
  return address;
}

Guarded<std::string> gateway_ip{std::string("127.0.0.1")};
Guarded<std::string> active_self_ip;
Guarded<std::string> self_dns{std::string("<leer>")};

void wait_for_wlan(int max_attempts, double interval_s) {
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    if (const std::optional<DefaultRoute> route = default_route()) {
      gateway_ip.set(route->gateway);
      // A WLAN interface of another name (wlan1, wlx...) carries the default route.
      if (route->interface.rfind("wl", 0) == 0) {
        wlan_interface.set(route->interface);
      }
      attach_verboselog("Standardgateway " + route->gateway + " ueber " + route->interface + " gefunden");
      return;
    }
    if (attempt < max_attempts) {
      pause(interval_s);
    }
  }
  attach_verboselog("kein Standardgateway gefunden");
}

std::string get_dns() {
  const std::optional<std::string> conf = read_file_text(root_path("/etc/resolv.conf"));
  if (conf) {
    std::istringstream lines(*conf);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string keyword;
      std::string server;
      if (fields >> keyword >> server && keyword == "nameserver" && server.rfind("127.", 0) != 0 && server != "::1") {
        return server;
      }
    }
  }
  return "<leer>";
}

void check_self_ip() {
  wlanactivity_led_set(true);
  const std::optional<std::string> address = get_self_ip();
  active_self_ip.set(address.value_or(""));
  self_dns.set(get_dns());
  if (address) {
    std::lock_guard lock(settings_mutex());
    if (settings()->self_ip != *address) {
      change_settings([&](Settings& s) { s.self_ip = *address; });
      write_json_config("nomail");
    }
  }
  wlanactivity_led_set(false);
}

void check_raspian_dnsutils() {
  if (!platform().processes.find_in_path("dig")) {
    attach_verboselog("DNS-Werkzeug dig fehlt");
  }
}

}  // namespace damvex
