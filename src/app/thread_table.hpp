#pragma once

#include <vector>

#include "foundation/process/threads.hpp"

namespace damvex {

// The program's background threads by name: the group that `start_all_threads` starts, the rows
// that the stop waits for, the running flags and the stop signals of the subsystems.

// The stop table, in the order of its console rows.
extern const std::vector<ThreadStopRow> END_ALL_THREADS_TABLE;

// Starts the nine background threads of the group, in their fixed order; returns at once.
void start_all_threads();

// What the stop of the threads needs to know of them (registered by `bind_subsystems`).
ThreadTable program_thread_table();

}  // namespace damvex
