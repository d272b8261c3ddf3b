#include "foundation/settings/installation_values.hpp"

#include <fstream>
#include <iterator>
#include <utility>

#include "foundation/logs/logs.hpp"
#include "foundation/text/json_writer.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::string dateiname_installation_values() { return root_path("/etc/damvex/installation.json"); }

namespace {

void take(const nlohmann::ordered_json& document, const char* key, std::string& value) {
  const auto it = document.find(key);
  if (it != document.end() && it->is_string()) {
    value = it->get<std::string>();
  }
}

}  // namespace

InstallationValues installation_values() {
  InstallationValues values;
  const std::string path = dateiname_installation_values();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return values;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::ordered_json document;
  try {
    document = parse_json(text);
  } catch (const nlohmann::json::exception&) {
    // The parser's message quotes the text around the fault, which may be a key.
  }
  if (!document.is_object()) {
    journalctl_log("Installationswerte in " + path + " nicht lesbar, es gelten die Standardwerte", "warning");
    return values;
  }
  take(document, "portal_url_damvexkern", values.portal_url_damvexkern);
  take(document, "public_ip_httpbin_url", values.public_ip_httpbin_url);
  take(document, "public_ip_ipify_url", values.public_ip_ipify_url);
  take(document, "public_ip_amazon_url", values.public_ip_amazon_url);
  take(document, "public_ip_ipinfo_url", values.public_ip_ipinfo_url);
  take(document, "ipgeolocation_url", values.ipgeolocation_url);
  take(document, "ipgeolocation_api_key", values.ipgeolocation_api_key);
  take(document, "ipinfo_url", values.ipinfo_url);
  take(document, "ipinfo_api_key", values.ipinfo_api_key);
  take(document, "ip2location_url", values.ip2location_url);
  take(document, "ip2location_api_key", values.ip2location_api_key);
  take(document, "messdaten_passkey", values.messdaten_passkey);
  return values;
}

}  // namespace damvex
