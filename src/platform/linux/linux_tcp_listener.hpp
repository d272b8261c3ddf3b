#pragma once

#include "platform/tcp_listener.hpp"

namespace damvex {

// Real listening sockets (address reuse on, non-blocking, close-on-exec). The waits sleep in
// slices of `tcp_wait_slice_s` on the platform clock and poll the sockets between them, so that
// a test on virtual time can still connect to a real socket.
class LinuxTcpListening final : public TcpListening {
 public:
  std::unique_ptr<TcpListener> listen(const std::string& address, int port, int backlog) override;
};

}  // namespace damvex
