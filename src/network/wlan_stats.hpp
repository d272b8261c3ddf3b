#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/process/clock_mutex.hpp"

namespace damvex {

// The link statistics of the current WLAN connection, with the access point as the access-point
// table `ap_arp.dns` in the web root knows it. Neighbouring devices read that table over HTTP
// and complete each other's placeholder lines.

// One line of `ap_arp.dns`: five fields joined by "*".
struct AccessPointLine {
  std::string mac;  // 12 lower-case hexadecimal digits, no separators
  std::string interface;
  std::string ip;
  std::string name;
  std::string standort;

  bool operator==(const AccessPointLine&) const = default;
};

// The trimmed line split at "*"; anything but exactly five fields gives five empty values.
AccessPointLine parse_ap_line(std::string_view line);
// The five values joined by "*", with the line end.
std::string format_ap_line(const AccessPointLine& line);

// The placeholder line of an access point that no table describes yet: "WLAN-if", "127.0.0.1",
// "AP-00" and the MAC without its first two characters, "AP-Standort".
AccessPointLine ap_placeholder_line(std::string_view mac);
// The line holds exactly the placeholder values for its own MAC.
bool is_ap_placeholder(const AccessPointLine& line);

// The access-point table, below the file-system root.
std::string dateiname_ap_arp_dns();
// The lines of the table that the completion reads at most.
inline constexpr std::size_t arp_table_max_lenght = 500;
// Held around every read-modify-write of the table (the placeholder append of `get_wlan_stats` on
// the main thread, the completion's rewrite in the discovery thread), so that neither loses the
// other's line.
ClockMutex& ap_arp_table_lock();

struct WlanLinkStats {
  int link_prozent = 0;         // 100 x quality / maximum, the fraction cut off
  std::string link_signal_dbm;  // "<level> dBm"
  std::string ap_interface;
  std::string ap_ip;  // empty: no associated access point was seen
  std::string ap_name;
  std::string ap_standort;

  bool operator==(const WlanLinkStats&) const = default;
};

// Reads `iwconfig <interface>` and looks the access point up in the table; an access point that
// the table does not list is added to it as a placeholder line. Never throws: failures are
// logged and give what was gathered so far (no link: 0 and empty texts).
WlanLinkStats get_wlan_stats(const std::string& interface);
// The same on `wlan_interface`.
WlanLinkStats get_wlan_stats();

}  // namespace damvex
