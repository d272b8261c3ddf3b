#include "network/internet_check.hpp"

#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

// Least form until the internet check exists: offline, and the thread only stays alive.
std::atomic<bool> check_internet_online_thread_running{false};
Event internet_check_stop_event;

void check_internet_online_thread() { stand_in_thread(check_internet_online_thread_running, "check_internet_online_thread", &internet_check_stop_event); }

}  // namespace damvex
