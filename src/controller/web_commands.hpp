#pragma once

#include <string>
#include <string_view>

namespace damvex {

// The pattern of the front end's command files in the web root.
std::string action_dateimuster();

// Deletes every pending command file and returns how many were deleted; a file that vanished
// meanwhile is skipped, other failures are logged and the next file follows.
int clear_pending_action_files(std::string_view reason);

// The wait loop's per-second pass over the command files; true when a handler asked to end the
// wait. Until the dispatcher is built it reads nothing and returns false.
bool action_dateien_verarbeiten();

}  // namespace damvex
