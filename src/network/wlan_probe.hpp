#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

// The network watchdog's view of the WLAN: one probe reads the interface's state from `nmcli` and
// `iw` into a record, and two judgements say whether the WLAN is usable and whether the device is
// missing. Every verbose line begins with "[netzwerk_watchdog_thread]: ". Nothing here raises: a
// failed query only adds to the record's `detail`.

namespace damvex {

inline constexpr std::string_view netzwerk_watchdog_heartbeat_key = "netzwerk_watchdog_thread";

struct WifiStateRecord {
  bool nmcli_ok = false;
  bool device_known = false;  // set together with `nmcli_ok`
  std::optional<bool> radio_enabled;
  std::string general_state;  // "100 (connected)"
  std::string connection_name;
  bool has_ip = false;                     // an address that is valid and neither link-local, loopback nor unspecified
  std::vector<std::string> ip4_addresses;  // "a.b.c.d/n" as reported, in order
  std::string connectivity;                // "full", "limited", "portal", "none", "unknown"
  std::string expected_ssid;               // setting `wlan_ssid`
  std::optional<bool> expected_ssid_visible;  // none: the list was not taken
  std::string detail;                         // error texts of failed queries, joined by " | "
  bool is_locally_broken = false;
  bool local_management_timeout = false;
  std::optional<bool> iw_link_connected;
  std::string iw_link_text;  // non-empty lines, trimmed, joined by one blank
  bool scan_stall_suspected = false;
  std::vector<std::string> visible_ssids;
  std::string visible_networks_summary;  // the first 8, quoted, joined by ", "
  std::string active_wifi_summary;       // SSID="<ssid>",SIGNAL=<signal> per entry in use, joined by " | "
  std::vector<std::string> reconnect_candidates;

  bool operator==(const WifiStateRecord&) const = default;
};

// Reads the state of `interface`: device, connectivity, radio, link and, with an expected SSID,
// the visible networks (after a rescan and 3 s when `rescan_first`). The candidates are those of
// `build_reconnect_candidates`. A failed device query ends the probe.
WifiStateRecord get_nmcli_wifi_state(const std::string& interface, const std::string& last_good_connection_name,
                                     bool rescan_first);

// Connected, with a usable address and connectivity "full", "unknown" or none; otherwise the
// reasons go to the verbose log.
bool is_wifi_connected(const std::string& interface, const WifiStateRecord& record);
// NetworkManager does not know the interface, or not as a WLAN device.
bool is_device_missing_state(const std::string& interface, const WifiStateRecord& record);

// The connection name, the last good name and the expected SSID, cleaned, without empty and
// repeated names, in this order.
std::vector<std::string> build_reconnect_candidates(const WifiStateRecord& record,
                                                    const std::string& last_good_connection_name);

// Trimmed; "--", "(none)" and empty give empty.
std::string clean_nm_value(std::string_view value);
// Without empty and repeated entries, first occurrences in order.
std::vector<std::string> uniq_keep_order(const std::vector<std::string>& values);

// "<context> fehlgeschlagen: rc=<rc>, stderr=<error>, stdout=<output>".
void log_cmd_error(std::string_view context, int rc, std::string_view output, std::string_view error);
// One line of the record's main values after the caller's prefix, which carries the thread tag;
// ", Zähler=<counter>" when a counter is given.
void log_state_short(std::string_view prefix, const std::string& interface, const WifiStateRecord& record,
                     std::optional<long> counter = std::nullopt);
// "Diagnose: " with the record's non-empty detail, link text, summaries and candidates.
void log_state_verbose(const WifiStateRecord& record);

// A verbose line with the watchdog's tag, written as the calling function.
void watchdog_verbose(std::string_view text, std::source_location where = std::source_location::current());

}  // namespace damvex
