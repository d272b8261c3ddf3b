#pragma once

#include <atomic>

#include "foundation/process/event.hpp"

namespace damvex {

// The last internet check reached the internet; written by the internet-check thread only.
extern std::atomic<bool> internet_connectivity;

extern std::atomic<bool> check_internet_online_thread_running;
// Set by `end_all_threads`.
extern Event internet_check_stop_event;

// The internet check, started by the start-up sequence; ends on the run flag or on
// `internet_check_stop_event`.
void check_internet_online_thread();

}  // namespace damvex
