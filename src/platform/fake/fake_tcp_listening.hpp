#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tcp_listener.hpp"

namespace damvex {

class Clock;

namespace fake_tcp_detail {
struct Link;
struct Shared;
}  // namespace fake_tcp_detail

// Listening sockets in memory, for the peers of a test or the simulator (the weather station)
// that push their data to the device. A peer connects to a listener at its address and port, or
// to one on "0.0.0.0" or "::" at that port, and is refused while none listens there or its backlog
// is full. What a peer does (connect, send, close) wakes the listener's wait through the clock at
// once, so that a push in event time is taken at the virtual moment it is made, however loaded the
// machine is.
class FakeTcpListening final : public TcpListening {
 public:
  // The peer's end of one connection.
  class Peer {
   public:
    // Bytes for the device's end, after those sent before.
    void send(std::string_view bytes);
    // The peer closes its end: the device's end reads the close after the bytes.
    void close();
    // The device has closed its end (taken the connection and let it go, or stopped listening).
    bool closed_by_device() const;
    // Bytes the device's end has received so far.
    std::size_t received_by_device() const;

   private:
    friend class FakeTcpListening;
    Peer(std::shared_ptr<fake_tcp_detail::Shared> shared, std::shared_ptr<fake_tcp_detail::Link> link);
    std::shared_ptr<fake_tcp_detail::Shared> shared_;
    std::shared_ptr<fake_tcp_detail::Link> link_;
  };

  explicit FakeTcpListening(Clock& clock);
  ~FakeTcpListening() override;
  FakeTcpListening(const FakeTcpListening&) = delete;
  FakeTcpListening& operator=(const FakeTcpListening&) = delete;

  std::unique_ptr<TcpListener> listen(const std::string& address, int port, int backlog) override;

  // A connection to the listener at `address` and `port`; none when it is refused.
  std::shared_ptr<Peer> connect(const std::string& address, int port);
  // Listeners that `connect(address, port)` would reach now.
  bool listening(const std::string& address, int port) const;
  // While set, every listen fails with this reason, as on a host that does not hold the address
  // (`bind <address>:<port>: <reason>`); none: every numeric address can be bound.
  void set_bind_error(std::optional<std::string> reason);
  // Connections made and refused so far.
  long connections() const;
  long refused() const;

 private:
  std::shared_ptr<fake_tcp_detail::Shared> shared_;
};

}  // namespace damvex
