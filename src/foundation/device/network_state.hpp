#pragma once

#include <atomic>

namespace damvex {

// The WLAN is unusable: set once by the start-up from the first link statistics, then by the
// network watchdog at every check. Its readers wait or use what they have while it is set.
extern std::atomic<bool> wlan_down;

// The last internet check reached the internet; written by the internet-check thread only.
extern std::atomic<bool> internet_connectivity;

}  // namespace damvex
