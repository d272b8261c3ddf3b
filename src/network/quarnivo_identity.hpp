#pragma once

#include <optional>

namespace damvex {

// Rewrites the identity document `quarnivo_identity.json` with `heartbeat_epoch` (Unix seconds;
// none: now) as its heartbeat; false when that failed, which it has logged. Called once per cycle
// of the main loop and at start-up. Until the discovery subsystem is built it writes nothing and
// answers true.
bool publish_quarnivo_identity(std::optional<double> heartbeat_epoch = std::nullopt);

}  // namespace damvex
