#pragma once

#include <atomic>

#include "foundation/device/network_state.hpp"
#include "foundation/process/event.hpp"

namespace damvex {


extern std::atomic<bool> check_internet_online_thread_running;
// Set by `end_all_threads`.
extern Event internet_check_stop_event;

// The internet check, started by the start-up sequence; ends on the run flag or on
// `internet_check_stop_event`.
void check_internet_online_thread();

}  // namespace damvex
