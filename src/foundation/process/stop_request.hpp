#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/text/event.hpp"
#include "foundation/text/guarded.hpp"

namespace damvex {

// The stop request: set by the signal thread, polled by the main loop.
extern Event shutdown_event;
// The first request's reason: "CTRL-C" (SIGINT) or "STOP SERVICE" (SIGTERM); later ones change
// nothing.
extern Guarded<std::optional<std::string>> shutdown_reason;

// A stop signal came: the first request keeps its reason and writes the warning
// "Shutdown angefordert (<reason>)", once; every request sets `shutdown_event`.
void stopp_anfordern(std::string_view grund);

}  // namespace damvex
