#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings_catalogue.hpp"

namespace damvex::testing {

// A value other than the default for each of the 56 settings, in the form the save writes it, so
// that a read keeps each as it stands. The host (003), the time server (007), the sensor type
// (012), the own address (004) and the WLAN (005, 006) are values that the simulated device's own
// start keeps too.
inline constexpr std::array<std::string_view, setting_count> custom_werte = {
    "Kellerraum", "Haus Nord", "http://quarnivo.fritz.box/", "192.168.1.50", "MeinWLAN", "geheim-123",
    "localhost", "AT", "08010", "20", "300", "20", "1.5", "70", "60", "40", "45", "6.5", "5.5", "180", "90", "0.05",
    "600", "85", "15", "40.5", "3.5", "12", "200", "6.2", "http://nachbar.local/", "0.5", "12", "5.5", "30",
    "0.25", "20", "nein", "owner@example.org", "device@example.org", "mail.example.org", "smtpuser",
    "smtp-geheim", "587", "ja", "ja", "backup.example.org", "ftp", "21", "backupuser", "backup-geheim",
    "/Damvex-Backup", "ja", "02:03:04", "ja", "ja"};

// A settings document of the current layout holding `custom_werte`, with a whole `_meta`.
inline nlohmann::ordered_json custom_settings_document() {
  nlohmann::ordered_json document = config_document(Settings{}, "2025-01-01T00:00:00Z");
  for (int n = 1; n <= setting_count; ++n) {
    document["config"][config_key(n)]["Wert"] = std::string(custom_werte[static_cast<std::size_t>(n - 1)]);
  }
  return document;
}

}  // namespace damvex::testing
