/*
 * Defines the process-wide user context, which starts as "pi" without root.
 */
#include "foundation/run_context.hpp"

namespace damvex {

Guarded<std::string> usercontext{std::string("pi")};
std::atomic<bool> usercontext_is_root{false};

}  // namespace damvex
