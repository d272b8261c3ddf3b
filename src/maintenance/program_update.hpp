#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "foundation/device/restart_requests.hpp"
#include "foundation/process/event.hpp"

namespace damvex {


extern std::atomic<bool> programm_update_thread_running;
// Set by `end_all_threads`.
extern Event programm_update_stop_event;

// Installs the staged update files by atomic replace; true when the program file itself was
// replaced. Failures are logged and give false.
bool implement_upgrade();

// Deletes left-over download fragments of the self-update and returns how many. Until downloads
// are built there are none: it answers 0.
int cleanup_update_part_files();

// The version text of a staged main-program file; none when none is staged or no version can be
// read.
std::optional<std::string> detect_pending_program_update_version();

}  // namespace damvex
