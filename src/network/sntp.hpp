#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace damvex {

// SNTP (RFC 4330) over UDP.
inline constexpr int ntp_port = 123;
// Request and answer size: the NTP header without extensions.
inline constexpr std::size_t sntp_packet_size = 48;
// NTP time stamps count from 1900, Unix time from 1970.
inline constexpr std::int64_t ntp_to_unix_seconds = 2208988800;
// `getNTPTime`'s text when the server gave no usable time.
inline constexpr std::string_view ntp_time_failure_text = "Mon Jan 01 00:00:00 0000";

// The English month names of `getNTPTime`'s text, January first.
inline constexpr std::string_view ntp_month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The client request: leap indicator 0, version 3, mode 3 (client), everything else zero.
std::string sntp_request();

// One SNTP exchange.
struct NtpMeasurement {
  bool ok = false;
  std::optional<double> offset_sec;        // positive: the local clock is behind the server
  std::optional<double> delay_sec;         // the round trip without the server's own time
  std::optional<double> server_unix_time;  // the server's transmit time
  std::string reason;                      // "ok", "NTP response too short" or "EXCEPTION: <error>"
};

// Reads a server's answer as it came off the wire; `t1` and `t4` are the Unix times just before
// the request went out and just after the answer came.
NtpMeasurement sntp_measurement(std::string_view answer, double t1, double t4);
// The seconds of the transmit time stamp as Unix time, for an answer of exactly 48 bytes whose
// time stamp is set.
std::optional<std::int64_t> sntp_transmit_seconds(std::string_view answer);

// Measures the local clock's offset against `server` with one exchange.
NtpMeasurement _udp_ntp_measure(const std::string& server, double timeout_s = 2.0);

// The server's transmit time in whole Unix seconds; none when no answer of exactly 48 bytes with a
// set time stamp came within 5 s. Lights the WLAN-activity LED while it asks.
std::optional<std::int64_t> ntp_server_seconds(const std::string& zeitserver_ip);

// The server's time in the local zone, "<weekday> <month> <day> <hh>:<mm>:<ss> <year>" with
// English names and the day without a leading zero; `ntp_time_failure_text` when the server gave
// none within 5 s. Lights the WLAN-activity LED while it asks.
std::string getNTPTime(const std::string& zeitserver_ip);

}  // namespace damvex
