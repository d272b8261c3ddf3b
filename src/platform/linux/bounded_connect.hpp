#pragma once

#include <string>

#include "platform/clock.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

// A non-blocking TCP socket connected to `host`:`port`, the name looked up and every address
// tried within `timeout_s` of `clock`, whatever the system's resolver does meanwhile. A numeric
// address is not looked up. Throws `RemoteError` with `what`, ": " and the system's reason.
UniqueFd connect_within(Clock& clock, const std::string& host, int port, double timeout_s, const std::string& what);

// The same for one address already known (the FTP data connection).
UniqueFd connect_address_within(Clock& clock, const void* address, unsigned length, double timeout_s, const std::string& what);

}  // namespace damvex
