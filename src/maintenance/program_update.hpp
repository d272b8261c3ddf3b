#pragma once

#include <atomic>

namespace damvex {

// A program update is staged and waits for the restart, or the program file was replaced since
// start; set by the update thread only, never cleared while the program runs.
extern std::atomic<bool> programm_update_flag;

}  // namespace damvex
