#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "platform/errors.hpp"

namespace damvex {

// A wait for pushed data that ran out.
class TcpTimeout : public Error {
 public:
  using Error::Error;
};

// What a connected peer has sent by now, and whether it has closed its end.
struct ReceivedBytes {
  std::string data;
  bool closed = false;
};

// One connection that a peer opened to a listener; the device's end closes with the object.
class TcpConnection {
 public:
  virtual ~TcpConnection() = default;
  // What the peer has sent by now, up to `max_bytes`, taken without waiting, and whether it has
  // closed. A receive error throws Error.
  virtual ReceivedBytes receive_available(std::size_t max_bytes) = 0;
};

// A listening TCP socket on one address and port, for a peer that pushes its data to the device;
// it stops listening with the object.
class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // The bound port.
  virtual int port() const = 0;
  // A connection that waits in the backlog, taken without waiting; none when none waits.
  virtual std::unique_ptr<TcpConnection> accept_pending() = 0;
  // Waits on the platform clock until, since the last `accept_pending`, a connection may have come
  // or a connection taken from this listener may have brought bytes or been closed, or until the
  // monotonic `wake_by`, never beyond the monotonic `deadline`; false, without waiting, once
  // `deadline` has passed. A caller looks for connections first and at its connections after, so
  // that nothing that happens meanwhile is missed.
  virtual bool wait(double deadline, double wake_by) = 0;
};

// Where the device listens for data that a peer pushes (the weather station's uploads).
class TcpListening {
 public:
  virtual ~TcpListening() = default;
  // Binds to the numeric IPv4 or IPv6 address and the port (0: one the system picks) and listens
  // with `backlog`; throws Error with the failed step and its reason.
  virtual std::unique_ptr<TcpListener> listen(const std::string& address, int port, int backlog) = 0;
};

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
