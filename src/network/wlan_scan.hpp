#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/event.hpp"

namespace damvex {

// The WLAN environment for the front end's WLAN page: the kernel's scan results (or, when they
// are stale, an active scan) written every 300 s to `damvex_wlan_scan.json` in the web root.

extern std::atomic<bool> wlan_scan_thread_running;
// Set by `end_all_threads`.
extern Event wlan_scan_stop_event;

// One network of the scan file.
struct WlanScanNetwork {
  std::string ssid;  // "<hidden>" for a network without a name
  int signal_dbm = 0;
  bool connected = false;

  bool operator==(const WlanScanNetwork&) const = default;
};

inline constexpr int wlan_scan_minimum_signal_dbm = -75;
inline constexpr double wlan_scan_cache_max_age_s = 600.0;

// The networks of `iw dev <if> scan` or `scan dump` output, one per SSID: the connected ones first,
// then those of at least `minimum_signal_dbm`, each group strongest first. With `max_age_s` an
// unconnected entry last seen longer ago is left out.
std::vector<WlanScanNetwork> parse_wlan_scan(std::string_view output, int minimum_signal_dbm = wlan_scan_minimum_signal_dbm,
                                             std::optional<double> max_age_s = std::nullopt);

// True when the dump lists a network and its youngest entry is at most `max_age_s` old (a dump
// without ages counts as fresh).
bool wlan_scan_cache_is_fresh(std::string_view output, double max_age_s = wlan_scan_cache_max_age_s);

// The scan file, below the file-system root.
std::string dateiname_wlan_scan_json();

// Writes the scan file (`WlanScanFile`: version, timestamp, interface, minimum_signal_dbm,
// networks), group www-data, mode 0640, replaced atomically; false on failure, with its verbose
// line and the previous file left in place.
bool write_wlan_scan_json(const std::vector<WlanScanNetwork>& networks, const std::string& interface,
                          int minimum_signal_dbm = wlan_scan_minimum_signal_dbm);

// The WLAN scan for the front end; ends on the run flag or on `wlan_scan_stop_event`.
void wlan_scan_thread();

}  // namespace damvex
