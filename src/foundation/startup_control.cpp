/*
 * Defines the process-wide session flag and stop request, all initially unset.
 */
#include "foundation/startup_control.hpp"

namespace damvex {

std::atomic<bool> interactive_session{false};
Event shutdown_event;
Guarded<std::optional<std::string>> shutdown_reason;

}  // namespace damvex
