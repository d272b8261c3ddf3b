#pragma once

#include <array>
#include <atomic>

#include "foundation/device/network_state.hpp"
#include "foundation/text/event.hpp"

namespace damvex {

// Targets of the internet check, pinged in this order: public resolvers of four operators, which
// answer ping at all times.
inline constexpr const char* internet_alive_ip1 = "1.1.1.1";         // Cloudflare
inline constexpr const char* internet_alive_ip2 = "9.9.9.9";         // Quad9
inline constexpr const char* internet_alive_ip3 = "208.67.222.222";  // OpenDNS
inline constexpr const char* internet_alive_ip4 = "8.8.4.4";         // Google
inline constexpr std::array<const char*, 4> internet_alive_ips{internet_alive_ip1, internet_alive_ip2,
                                                               internet_alive_ip3, internet_alive_ip4};
// From the end of one check to the start of the next.
inline constexpr double check_internet_intervall = 47.0;
// Passes over the four targets per check at most.
inline constexpr int max_ping_retry = 4;
// After a pass without any reply.
inline constexpr double try_next_ping_pause = 2.0;

extern std::atomic<bool> check_internet_online_thread_running;
// Set by `end_all_threads`.
extern Event internet_check_stop_event;

// Waits at most `seconds` on `internet_check_stop_event` (none for zero or less); true when the
// check must stop: the event is set or the run flag is cleared.
bool wait_or_stop(double seconds);

// One check: up to four passes over the targets, each ping under the radio lock, until one
// answers. Sets and returns `internet_connectivity`.
bool check_internet_online();

// The internet check, started by the start-up sequence: a check at once, then one every 47 s,
// until the run flag is cleared or `internet_check_stop_event` is set.
void check_internet_online_thread();

}  // namespace damvex
