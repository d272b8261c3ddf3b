#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace damvex
