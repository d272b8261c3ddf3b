#pragma once

#include <optional>
#include <string>

namespace damvex {

// The outcome of an NTP set-up; callers rely on `chosen_server` only.
struct NtpSyncResult {
  bool success = false;                   // the clock follows a server
  std::string chosen_server = "localhost";  // that server, or "localhost" for the internal clock
  std::optional<double> final_offset_sec;   // the last offset read for it, in seconds
  bool ntp_enabled = false;                 // network time is on
  bool hard_stepped = false;                // the clock was stepped
  std::string reason;                       // German
};

// Puts the clock on the first usable time server of: the setting, the default gateway, the
// default server; "localhost" leaves the internal clock in charge. Blocks its caller, for up to
// several minutes once the time service is configured here. Lights the WLAN LED while it works;
// during the start-up it also sets the status LED's boot flags (`LED_STATUS_BOOT_WIFI` when it
// begins, `LED_STATUS_BOOT_NTP` once a server is in use), which it leaves for the normal mode to
// outrank.
//
// Until the time service is configured by this program, a candidate counts as usable when one
// time query (`ntpdate -q`, else `sntp`) answers; the system's time service is left as it is.
NtpSyncResult configure_ntp_with_fallbacks(const std::string& ntp_server_ip, const std::string& gateway_ip,
                                           const std::string& ntp_server_ip_default, int poll_interval_sec = 1800,
                                           double soft_threshold_sec = 2.0, double hard_threshold_sec = 60.0,
                                           int max_wait_sec = 120);

}  // namespace damvex
