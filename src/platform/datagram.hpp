#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/errors.hpp"

namespace damvex {

// A datagram exchange that failed: a name that does not resolve, a send or receive error.
class DatagramError : public Error {
 public:
  using Error::Error;
};

// No answer came within the time-out ("timed out").
class DatagramTimeout : public DatagramError {
 public:
  using DatagramError::DatagramError;
};

// The answer of one exchange, with the wall times of the platform clock just before the request
// went out and just after the answer came, for protocols that measure the round trip.
struct DatagramAnswer {
  std::string bytes;
  WallTime sent;
  WallTime received;
};

// Longer answers are cut to this many bytes.
inline constexpr std::size_t datagram_max_answer = 1024;

// One request and its answer over UDP.
class Datagram {
 public:
  virtual ~Datagram() = default;

  // Sends `request` to `host` (a literal IPv4 or IPv6 address, or a name resolved through the
  // platform's name resolution) and `port`, and returns the first datagram that comes back from
  // there within `timeout_s` seconds of the platform clock. Throws DatagramTimeout when none
  // comes, DatagramError for every other failure.
  virtual DatagramAnswer exchange(const std::string& host, int port, std::string_view request, double timeout_s) = 0;
};

}  // namespace damvex
