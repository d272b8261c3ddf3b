#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace damvex {

inline constexpr int quarnivo_identity_schema = 1;
inline constexpr std::string_view quarnivo_zeroconf_protocol = "1";
inline constexpr std::string_view quarnivo_identity_path = "/quarnivo_identity.json";
inline constexpr int quarnivo_identity_heartbeat_max_age_s = 180;

// A random UUID (version 4) made once per program start, so that a peer can tell a restart of the
// program from a device that merely kept running.
const std::string& quarnivo_boot_id();

// The device's stable identity: "qv-" and the CPU serial in lower case, or the MAC address when the
// serial is empty or all zeros.
std::string get_quarnivo_device_id();

// The file the web server serves at `quarnivo_identity_path`.
std::string dateiname_quarnivo_identity();

// Rewrites the identity document `quarnivo_identity.json` atomically with `heartbeat_epoch` (Unix
// seconds; none: now) as its heartbeat; false when that failed, which it has logged. Called once
// per cycle of the main loop and at start-up.
bool publish_quarnivo_identity(std::optional<double> heartbeat_epoch = std::nullopt);

// The verdict on a peer's identity document.
struct IdentityCheckResult {
  // "alive", "program_stale", "identity_mismatch", "invalid", "unsupported" or "unreachable"
  std::string status;
  std::string detail;  // German, for logs and mails
  // The peer's parsed document, with "identity_mismatch", "program_stale" and "alive". It comes
  // from any host of the LAN and is unauthenticated: display text, never a command or a path.
  std::optional<nlohmann::ordered_json> data;
  // Now minus the peer's heartbeat, where it was computed.
  std::optional<std::int64_t> heartbeat_age_s;
};

// A document's heartbeat as a whole number of seconds (a number with its fraction cut off, or a
// text of decimal digits); none when it is missing or cannot be read so.
std::optional<std::int64_t> quarnivo_identity_heartbeat(const nlohmann::ordered_json& document);

// The judgement of a document's bytes as they came (content encoding undone) at the wall-clock
// time `now_epoch`: size, UTF-8, JSON, schema, product, protocol, device id, heartbeat. Never
// raises; bytes that are not UTF-8 or not JSON are "unreachable", as a failed fetch is.
IdentityCheckResult judge_quarnivo_identity_document(std::string_view body, std::string_view expected_device_id,
                                                     double now_epoch);

// Fetches and judges the document of the peer at `ip_addr` (a dotted IPv4 address) once; an empty
// `identity_path` is the default one, and any other than that is "unsupported" without a request.
// Never raises.
IdentityCheckResult _check_quarnivo_identity(const std::string& ip_addr, const std::string& expected_device_id,
                                             const std::string& identity_path = std::string(quarnivo_identity_path),
                                             double timeout_s = 2.0);

// Checks again while the peer is "unreachable", `attempts` times at most with 2 s pauses, and
// returns the last result; a stopping program ends it after the pause it interrupted.
IdentityCheckResult _confirm_quarnivo_identity(const std::string& ip_addr, const std::string& expected_device_id,
                                               const std::string& identity_path, int attempts = 3);

}  // namespace damvex
