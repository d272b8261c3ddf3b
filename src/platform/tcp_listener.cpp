#include "platform/tcp_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"

namespace damvex {

namespace {

[[noreturn]] void listener_fail(const std::string& step, int code) { throw Error(step + ": " + std::strerror(code)); }

}  // namespace

bool socket_readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const int n = ::poll(&p, 1, 0);
  if (n < 0) {
    if (errno == EINTR) {
      return false;
    }
    listener_fail("poll", errno);
  }
  return n > 0;
}

std::optional<SocketAddress> numeric_socket_address(const std::string& address, int port) {
  if (port < 0 || port > 65535) {
    return std::nullopt;
  }
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof(sockaddr_in);
    return out;
  }
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    out.family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

bool socket_wait_slice(double deadline) {
  Clock& clock = platform().clock;
  const double left = deadline - clock.monotonic();
  if (left <= 0) {
    return false;
  }
  clock.sleep(std::min(left, tcp_wait_slice_s));
  return true;
}

TcpListener::TcpListener(const std::string& address, int port, int backlog) {
  if (port < 0 || port > 65535) {
    listener_fail("Port " + std::to_string(port), EINVAL);
  }
  const std::optional<SocketAddress> bound = numeric_socket_address(address, port);
  if (!bound) {
    listener_fail("Adresse '" + address + "'", EINVAL);
  }
  const int family = bound->family;
  fd_ = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_) {
    listener_fail("socket", errno);
  }
  const int on = 1;
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    listener_fail("setsockopt SO_REUSEADDR", errno);
  }
  if (::bind(fd_.get(), bound->get(), bound->length) != 0) {
    listener_fail("bind " + address + ":" + std::to_string(port), errno);
  }
  if (::listen(fd_.get(), backlog) != 0) {
    listener_fail("listen", errno);
  }
}

int TcpListener::port() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    listener_fail("getsockname", errno);
  }
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

UniqueFd TcpListener::accept_pending() {
  if (!socket_readable(fd_.get())) {
    return UniqueFd();
  }
  UniqueFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  // The peer may have given up between poll and accept; the next one comes later.
  if (!connection && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
    listener_fail("accept", errno);
  }
  return connection;
}

UniqueFd TcpListener::accept_until(double deadline) {
  for (;;) {
    if (UniqueFd connection = accept_pending()) {
      return connection;
    }
    if (!socket_wait_slice(deadline)) {
      throw TcpTimeout("timed out");
    }
  }
}

ReceivedBytes receive_available(const UniqueFd& connection, std::size_t max_bytes) {
  ReceivedBytes out;
  char buffer[4096];
  while (out.data.size() < max_bytes && socket_readable(connection.get())) {
    const std::size_t want = std::min(sizeof(buffer), max_bytes - out.data.size());
    const ssize_t n = ::recv(connection.get(), buffer, want, 0);
    if (n == 0) {
      out.closed = true;
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        break;
      }
      listener_fail("recv", errno);
    }
    out.data.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string receive_until(const UniqueFd& connection, std::size_t max_bytes, double deadline,
                          const std::function<bool(std::string_view)>& complete) {
  std::string data;
  char buffer[4096];
  while (data.size() < max_bytes) {
    if (socket_readable(connection.get())) {
      const std::size_t want = std::min(sizeof(buffer), max_bytes - data.size());
      const ssize_t n = ::recv(connection.get(), buffer, want, 0);
      if (n == 0) {
        return data;  // the peer closed
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          continue;
        }
        listener_fail("recv", errno);
      }
      data.append(buffer, static_cast<std::size_t>(n));
      if (complete(data)) {
        return data;
      }
      continue;
    }
    if (!socket_wait_slice(deadline)) {
      if (data.empty()) {
        throw TcpTimeout("timed out");
      }
      return data;
    }
  }
  return data;
}

}  // namespace damvex
