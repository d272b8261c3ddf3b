/*
 * Holds the socket helpers that look without blocking and sleep short slices of the platform clock
 * in between, so that waits follow that clock and not the kernel's, and turns literal addresses
 * into socket addresses.
 */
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
    // An interrupted poll counts as nothing to read yet, so the caller looks again.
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
    // The family is preset to AF_INET, so only this branch has to change it.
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
  // With 0.12 s left, calls sleep 0.05, 0.05 and about 0.02 s; the next returns false.
  clock.sleep(std::min(left, tcp_wait_slice_s));
  return true;
}

}  // namespace damvex
