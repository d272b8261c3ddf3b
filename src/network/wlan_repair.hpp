#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "network/wlan_probe.hpp"

// The repair steps that the network watchdog escalates through: a targeted reconnect of the
// record's candidate profiles, a radio off/on and a NetworkManager restart, each of the latter
// two followed by a targeted reconnect. They decide nothing about escalation and never raise.

namespace damvex {

struct ReconnectAttemptResult {
  bool success = false;
  std::string failure_kind;   // empty on success; "no_candidates", "ap_not_found", ...
  bool ap_not_found = false;  // exactly when `failure_kind` is "ap_not_found"
  std::string detail;
  int rc = 0;  // of the last command; 0 when none ran

  bool operator==(const ReconnectAttemptResult&) const = default;
};

// `nmcli device wifi rescan ifname <interface>`; callers do not look at the result.
bool trigger_wifi_rescan(const std::string& interface);
// The rescan, then 3 s for its results.
void rescan_and_wait(const std::string& interface);

// The error or output text says that the network was not found or did not associate in time.
bool is_ap_not_found_error(std::string_view error, std::string_view output);

// Activates the record's candidates in order until one comes up; a failure names the most telling
// kind among all attempts ("ap_not_found" before "association_timeout" before "activation_failed").
ReconnectAttemptResult try_targeted_reconnect(const std::string& interface, const WifiStateRecord& record,
                                              bool rescan_first = true);
ReconnectAttemptResult try_soft_reconnect(const std::string& interface, const WifiStateRecord& record);
// Radio off, 15 s, radio on, 8 s, then the targeted reconnect.
ReconnectAttemptResult try_hard_reset(const std::string& interface, const WifiStateRecord& record);
// `systemctl restart NetworkManager`, 20 s, then the targeted reconnect.
ReconnectAttemptResult try_restart_networkmanager(const std::string& interface, const WifiStateRecord& record);

}  // namespace damvex
