/*
 * Reads the installation values from one JSON file, afresh on each call, and checks whether that
 * file is open to more than its owner. installation_values() starts from the defaults of the
 * struct, parses the file and lets the take_ helpers overwrite one member each, so whatever a
 * helper rejects keeps its default. A file that cannot be opened yields the defaults silently; one
 * that holds no JSON object yields them with a warning. The only state kept between calls is the
 * flag that holds back repeated PIN warnings.
 */
#include "foundation/settings/installation_values.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <utility>

#include "foundation/logs/logs.hpp"
#include "foundation/text/json_writer.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::string dateiname_installation_values() { return root_path("/etc/damvex/installation.json"); }

namespace {

// A member that is missing or no string leaves `value` as it came in, which is how a default
// survives. An empty string is still a string and does replace the default.
void take_text(const nlohmann::ordered_json& document, const char* key, std::string& value) {
  const auto it = document.find(key);
  if (it != document.end() && it->is_string()) {
    value = it->get<std::string>();
  }
}

bool four_ascii_digits(const nlohmann::ordered_json& value) {
  if (!value.is_string()) {
    return false;
  }
  // get_ref throws on another type, so the string test above has to come first. "0042" passes;
  // "42", "73 1" and the JSON number 7391 do not.
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 4 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The PIN is read whenever a plug record is made, so a bad value must not warn at every read.
std::atomic<bool> factory_pin_warned{false};

void take_factory_pin(const nlohmann::ordered_json& document, std::string& value) {
  const auto it = document.find("sem6000_factory_pin");
  if (it == document.end()) {
    // A member that is gone ends the bad state, so a bad PIN entered later warns again.
    factory_pin_warned = false;
    return;
  }
  if (four_ascii_digits(*it)) {
    value = it->get<std::string>();
    factory_pin_warned = false;
    return;
  }
  // exchange() sets the flag and returns its old value in one step, so of several threads that
  // meet the same bad PIN just one writes the line.
  if (!factory_pin_warned.exchange(true)) {
    journalctl_log("Installationswert sem6000_factory_pin ist keine vierstellige PIN, es gilt der Standardwert",
                   "warning");
  }
}

void take_known_wifi_keys(const nlohmann::ordered_json& document, std::vector<KnownWifiKey>& keys) {
  const auto it = document.find("known_wifi_keys");
  if (it == document.end() || !it->is_array()) {
    return;
  }
  for (const nlohmann::ordered_json& entry : *it) {
    if (!entry.is_object()) {
      continue;
    }
    KnownWifiKey key;
    bool complete = true;
    for (auto [member, field] : {std::pair{"ssid", &key.ssid}, std::pair{"psk_hex", &key.psk_hex},
                                 std::pair{"passphrase", &key.passphrase}}) {
      const auto value = entry.find(member);
      // The short circuit keeps `value` from being dereferenced at end(). Once one member fails,
      // `complete` stays false and the later ones are not copied, so an entry with a good ssid and
      // a numeric psk_hex is dropped whole.
      complete = complete && value != entry.end() && value->is_string();
      if (complete) {
        *field = value->get<std::string>();
      }
    }
    if (complete) {
      keys.push_back(std::move(key));
    }
  }
}

}  // namespace

void check_installation_values_mode() {
  struct stat st {};
  // Mode 0600 leaves no group or other bits and passes; 0640 leaves 0040 and warns. A failing
  // stat, as for a missing file, is no finding.
  if (::stat(dateiname_installation_values().c_str(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
    return;
  }
  // st_mode carries the file type too; the mask leaves the permission bits, so the line shows 0640
  // and not 100640.
  attach_bootlog(fmt::format("Warnung: /etc/damvex/installation.json ist fuer Gruppe oder andere zugaenglich (Modus {:04o}), "
                             "erwartet 0600",
                             st.st_mode & 07777));
}

InstallationValues installation_values() {
  InstallationValues values;
  const std::string path = dateiname_installation_values();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Without a file there is no bad PIN either, so the warning is armed again as for a missing
    // member.
    factory_pin_warned = false;
    return values;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::ordered_json document;
  try {
    // If this throws, `document` stays null and the object test below handles it together with
    // valid JSON of another shape, such as a list.
    document = parse_json(text);
  } catch (const nlohmann::json::exception&) {
    // The parser's message quotes the text around the fault, which may be a key.
  }
  if (!document.is_object()) {
    journalctl_log("Installationswerte in " + path + " nicht lesbar, es gelten die Standardwerte", "warning");
    return values;
  }
  take_text(document, "portal_url_damvexkern", values.portal_url_damvexkern);
  take_text(document, "public_ip_httpbin_url", values.public_ip_httpbin_url);
  take_text(document, "public_ip_ipify_url", values.public_ip_ipify_url);
  take_text(document, "public_ip_amazon_url", values.public_ip_amazon_url);
  take_text(document, "public_ip_ipinfo_url", values.public_ip_ipinfo_url);
  take_text(document, "ipgeolocation_url", values.ipgeolocation_url);
  take_text(document, "tailscale_package_url", values.tailscale_package_url);
  take_text(document, "ipgeolocation_api_key", values.ipgeolocation_api_key);
  take_text(document, "ipinfo_url", values.ipinfo_url);
  take_text(document, "ipinfo_api_key", values.ipinfo_api_key);
  take_text(document, "ip2location_url", values.ip2location_url);
  take_text(document, "ip2location_api_key", values.ip2location_api_key);
  take_text(document, "openweather_url", values.openweather_url);
  take_text(document, "openweather_apikey", values.openweather_apikey);
  take_text(document, "support_email_empfaenger", values.support_email_empfaenger);
  take_text(document, "passwort_supportfile", values.passwort_supportfile);
  take_text(document, "messdaten_passkey", values.messdaten_passkey);
  take_text(document, "update_url_damvexkern", values.update_url_damvexkern);
  take_text(document, "update_signing_key", values.update_signing_key);
  take_factory_pin(document, values.sem6000_factory_pin);
  take_text(document, "default_wlan_ssid", values.default_wlan_ssid);
  take_text(document, "default_wlan_psk", values.default_wlan_psk);
  take_known_wifi_keys(document, values.known_wifi_keys);
  return values;
}

}  // namespace damvex
