#pragma once

#include <string_view>

namespace damvex {

// The name of the one-shot clock-check thread.
inline constexpr std::string_view ntp_checksync_thread_name = "ntp_checksync_thread";

// Body of the one-shot clock check that every 61st minute pass starts: compares the configured
// time server's time of day with the local clock and sets the system time when they differ by
// more than 2 s. Until time synchronisation is built it does nothing.
void ntp_checksync_thread();

}  // namespace damvex
