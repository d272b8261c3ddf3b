/*
 * Opens listening TCP sockets and reads from the connections they accept, with each socket
 * non-blocking and close-on-exec. Constructing a SocketListener does the whole setup, from address
 * text to listening socket, and a failing step throws Error. A caller then alternates wait, which
 * only sleeps on the platform clock and never looks at the socket, with accept_pending, which
 * wraps a new connection in a SocketConnection.
 */
#include "platform/linux/linux_tcp_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

namespace {

[[noreturn]] void socket_fail(const std::string& step, int code) { throw Error(step + ": " + std::strerror(code)); }

class SocketConnection final : public TcpConnection {
 public:
  explicit SocketConnection(UniqueFd fd) : fd_(std::move(fd)) {}

  // Reads in chunks of at most 4096 bytes: with max_bytes 5000 and enough data waiting, recv is
  // asked for 4096 and then 904. Data that arrived before the peer's end of stream comes back
  // together with `closed`, so a caller should take the data before acting on the flag.
  ReceivedBytes receive_available(std::size_t max_bytes) override {
    ReceivedBytes out;
    char buffer[4096];
    while (out.data.size() < max_bytes && socket_readable(fd_.get())) {
      const std::size_t want = std::min(sizeof(buffer), max_bytes - out.data.size());
      const ssize_t n = ::recv(fd_.get(), buffer, want, 0);
      // The loop condition keeps `want` above zero, so 0 here means the peer has ended its sending
      // side, not an empty request.
      if (n == 0) {
        out.closed = true;
        break;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          break;
        }
        socket_fail("recv", errno);
      }
      out.data.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  UniqueFd fd_;
};

class SocketListener final : public TcpListener {
 public:
  SocketListener(const std::string& address, int port, int backlog) {
    if (port < 0 || port > 65535) {
      socket_fail("Port " + std::to_string(port), EINVAL);
    }
    const std::optional<SocketAddress> bound = numeric_socket_address(address, port);
    if (!bound) {
      socket_fail("Adresse '" + address + "'", EINVAL);
    }
    fd_ = UniqueFd(::socket(bound->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) {
      socket_fail("socket", errno);
    }
    // Must be set before bind: it lets a restarted program take the port again while old
    // connections still sit in TIME_WAIT.
    const int on = 1;
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      socket_fail("setsockopt SO_REUSEADDR", errno);
    }
    if (::bind(fd_.get(), bound->get(), bound->length) != 0) {
      socket_fail("bind " + address + ":" + std::to_string(port), errno);
    }
    if (::listen(fd_.get(), backlog) != 0) {
      socket_fail("listen", errno);
    }
  }

  // Asks the kernel, because a listener opened on port 0 gets a free port chosen at bind.
  int port() const override {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
      socket_fail("getsockname", errno);
    }
    if (storage.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }

  std::unique_ptr<TcpConnection> accept_pending() override {
    if (!socket_readable(fd_.get())) {
      return nullptr;
    }
    UniqueFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) {
      // The peer may have given up between poll and accept; the next one comes later.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
        socket_fail("accept", errno);
      }
      return nullptr;
    }
    return std::make_unique<SocketConnection>(std::move(connection));
  }

  // False means only that the deadline is reached; true means look at the sockets again, not that
  // one is ready. With now 10, deadline 30 and wake_by 8, `left` is -2, so it returns true without
  // sleeping.
  bool wait(double deadline, double wake_by) override {
    Clock& clock = platform().clock;
    const double now = clock.monotonic();
    if (now >= deadline) {
      return false;
    }
    // The kernel's readiness cannot wake a wait on virtual time: the sockets are looked at again
    // after each slice.
    const double left = std::min(deadline, wake_by) - now;
    if (left > 0) {
      clock.sleep(std::min(left, tcp_wait_slice_s));
    }
    return true;
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<TcpListener> LinuxTcpListening::listen(const std::string& address, int port, int backlog) {
  return std::make_unique<SocketListener>(address, port, backlog);
}

}  // namespace damvex
