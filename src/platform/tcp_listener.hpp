#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "platform/errors.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

// A wait of the socket helpers that ran out.
class TcpTimeout : public Error {
 public:
  using Error::Error;
};

// A listening TCP socket on one address and port (address reuse on), for a peer that pushes its
// data to the device. Every wait runs against a deadline on the platform clock, in short slices,
// so that tests and the simulator run on virtual time.
class TcpListener {
 public:
  // Binds to the numeric IPv4 or IPv6 address and the port (0: one the kernel picks) and listens
  // with `backlog`; throws Error with the failed step and the errno text.
  TcpListener(const std::string& address, int port, int backlog = 1);

  // The bound port.
  int port() const;
  // One connection; throws TcpTimeout once the monotonic `deadline` has passed without one.
  UniqueFd accept_until(double deadline);
  // A connection that waits in the backlog, taken without waiting; empty when none waits.
  UniqueFd accept_pending();

 private:
  UniqueFd fd_;
};

// Receives from a connected socket until `max_bytes` have come, the peer closes, `complete` says
// the data is whole, or the monotonic `deadline` passes. A deadline before any byte came throws
// TcpTimeout; with bytes it ends the receive with what came. A receive error throws Error.
std::string receive_until(const UniqueFd& connection, std::size_t max_bytes, double deadline,
                          const std::function<bool(std::string_view)>& complete);

// What a connected socket holds now, up to `max_bytes`, taken without waiting, and whether the
// peer has closed. A receive error throws Error.
struct ReceivedBytes {
  std::string data;
  bool closed = false;
};
ReceivedBytes receive_available(const UniqueFd& connection, std::size_t max_bytes);

// A numeric IPv4 or IPv6 address with a port, ready for bind, connect or sendto.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
// None when `address` is no literal IPv4 or IPv6 address; the port must lie in 0..65535.
std::optional<SocketAddress> numeric_socket_address(const std::string& address, int port);

// Length of one wait slice of the socket helpers, in seconds of the platform clock.
inline constexpr double tcp_wait_slice_s = 0.05;

// The descriptor is readable (a connection waits, data came, the peer closed or an error is
// pending) without blocking; a poll failure throws Error.
bool socket_readable(int fd);
// Sleeps one slice of the platform clock towards the monotonic `deadline`; false once it has
// passed.
bool socket_wait_slice(double deadline);

}  // namespace damvex
