#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "foundation/event.hpp"
#include "foundation/guarded.hpp"

namespace damvex {

// Started from a terminal: journal lines go to the console and the status screen is drawn.
extern std::atomic<bool> interactive_session;

// The stop request: set by the signal thread, polled by the main loop.
extern Event shutdown_event;
// The first request's reason: "CTRL-C" (SIGINT) or "STOP SERVICE" (SIGTERM).
extern Guarded<std::optional<std::string>> shutdown_reason;

}  // namespace damvex
