#pragma once

#include <atomic>
#include <string>

#include "foundation/guarded.hpp"

namespace damvex {

// The user who owns logs and data files: "root" for automatic starts, the invoking user for SSH
// and console starts, "pi" for maintenance commands.
extern Guarded<std::string> usercontext;
// Decides the `sudo -n` prefix of commands.
extern std::atomic<bool> usercontext_is_root;

}  // namespace damvex
