#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logs/command_runner.hpp"
#include "foundation/text/guarded.hpp"

namespace damvex {

// The outcome of an NTP set-up.
struct NtpSyncResult {
  bool success = false;                     // the clock was brought within the soft threshold of a server
  std::string chosen_server = "localhost";  // that server, or "localhost" for the internal clock
  std::optional<double> final_offset_sec;   // the last offset read for it, in seconds
  bool ntp_enabled = false;                 // network time is on
  bool hard_stepped = false;                // the clock was stepped during the wait
  std::string reason;                       // German
};

// Set while the internal clock stands in because no server answered the last configuration
// (the owner asked for a server, not "localhost"); cleared by a configuration that brings the clock
// onto a server or that the owner's "localhost" asks for.
extern std::atomic<bool> ntp_internal_clock_fallback;

// The value the setting `ntp_server_ip` takes after a configuration for `requested`: the chosen
// server, except when no server answered: the internal clock then stands in for this run only,
// and the owner's setting stays, so that every later start and the hourly check try it first.
std::string ntp_server_setting_after(const std::string& requested, const NtpSyncResult& result);

// Where the last offset came from ("unknown", "timesyncd:OffsetUSec", "timesync-status", "udp"),
// for the wait's log.
extern Guarded<std::string> last_ntp_offset_src;

// Puts the clock on the first working time server of: the setting, the default gateway (unless it
// is a loopback address, which stands for "none found"), the default server. A candidate that
// answers an SNTP probe is configured in systemd-timesyncd (a drop-in, else the main file) or, where
// timesyncd cannot be used, in ntpd; then network time goes on and the clock is awaited for up to
// `max_wait_sec`, stepped once when it is more than `hard_threshold_sec` off. Without a working
// candidate network time goes off and the clock stays internal; "localhost" changes nothing.
// Blocks its caller, for minutes at worst. Lights the WLAN LED while it works; during the start-up
// it also sets the status LED's boot flags, which it leaves for the normal mode to outrank.
// `poll_interval_sec` is not used: the interval after synchronisation is always 1800 s.
NtpSyncResult configure_ntp_with_fallbacks(const std::string& ntp_server_ip, const std::string& gateway_ip,
                                           const std::string& ntp_server_ip_default, int poll_interval_sec = 1800,
                                           double soft_threshold_sec = 2.0, double hard_threshold_sec = 60.0,
                                           int max_wait_sec = 120);

// Every system command of the time set-up: the words as they are, no shell, with the session's
// D-Bus and runtime variables left out so that the tools talk to the system bus.
CommandResult _run_system_cmd(const std::vector<std::string>& cmd_list, std::optional<double> timeout_s = std::nullopt);

// "timesyncd", "ntpdate", "sntp" or "udp".
std::string _detect_time_backend();
// `timedatectl show-timesync --all` as trimmed keys and values; empty when it fails.
std::map<std::string, std::string> _timesync_status_kv();
// The server is one of the entries of `SystemNTPServers` or `RuntimeNTPServers`.
bool _timesync_config_points_to_server(const std::map<std::string, std::string>& kv, const std::string& server);
// The offset of the local clock in seconds (positive: behind the server) as the back-end reports
// it; none when no way gives one.
std::optional<double> _get_current_offset(const std::string& server, const std::optional<std::string>& ntp_tool);
// Waits until the clock is within `soft_threshold_sec` of the server, for at most `max_wait_sec`;
// (the clock was stepped, the last offset read).
std::pair<bool, std::optional<double>> _wait_for_sync_and_maybe_step(const std::string& server, double soft_threshold_sec,
                                                                     double hard_threshold_sec, int max_wait_sec,
                                                                     const std::optional<std::string>& ntp_tool);

// Boot-log line of a time step that did not take.
std::string time_not_set_line(const CommandResult& step);

}  // namespace damvex
