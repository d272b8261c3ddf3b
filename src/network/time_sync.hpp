#pragma once

#include <string_view>

namespace damvex {

// The name of the one-shot clock-check thread.
inline constexpr std::string_view ntp_checksync_thread_name = "ntp_checksync_thread";

// Body of the one-shot clock check that every 61st minute pass starts: asks the configured time
// server for its time (up to 10 attempts, 5 s apart) and sets the system time when it differs from
// the local clock by more than 2 s, both taken as Unix seconds. With "localhost" it does nothing.
// While the internal clock stands in for a server that did not answer at the start, an answer
// sets up network time for the server again, saves the settings and says so in the boot log.
void ntp_checksync_thread();

}  // namespace damvex
