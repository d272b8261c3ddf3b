/*
 * Sends one UDP request and waits for one answer, noting the wall time of both. The port first
 * goes through the redirect table, the host then becomes a socket address, and a socket opened for
 * this exchange alone does the rest. Only the redirect table is shared between exchanges, and the
 * mutex guards it. Failures end in exceptions, with a type of its own for a time-out.
 */
#include "platform/linux/linux_datagram.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/platform.hpp"
#include "platform/tcp_listener.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

namespace {

[[noreturn]] void datagram_fail(int code) { throw DatagramError(std::strerror(code)); }

// A numeric host needs no lookup. For a name, the first resolved address that can be turned into a
// socket address wins.
SocketAddress peer_address(const std::string& host, int port) {
  if (port <= 0 || port > 65535) {
    datagram_fail(EINVAL);
  }
  if (std::optional<SocketAddress> literal = numeric_socket_address(host, port)) {
    return *literal;
  }
  for (const std::string& address : platform().resolver.resolve(host)) {
    if (std::optional<SocketAddress> resolved = numeric_socket_address(address, port)) {
      return *resolved;
    }
  }
  throw DatagramError("Name or service not known: " + host);
}

}  // namespace

void LinuxDatagram::redirect_port(int from, int to) {
  std::lock_guard lock(mutex_);
  redirects_[from] = to;
}

int LinuxDatagram::port_for(int port) const {
  std::lock_guard lock(mutex_);
  const auto it = redirects_.find(port);
  return it == redirects_.end() ? port : it->second;
}

DatagramAnswer LinuxDatagram::exchange(const std::string& host, int port, std::string_view request,
                                       double timeout_s) {
  const SocketAddress peer = peer_address(host, port_for(port));
  UniqueFd fd(::socket(peer.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    datagram_fail(errno);
  }
  if (::connect(fd.get(), peer.get(), peer.length) != 0) {
    datagram_fail(errno);
  }
  Clock& clock = platform().clock;
  DatagramAnswer answer;
  // Stamped right before the send, and the deadline starts here too, so time spent on the name
  // lookup counts towards neither.
  answer.sent = clock.wall();
  const double deadline = clock.monotonic() + timeout_s;
  if (::send(fd.get(), request.data(), request.size(), 0) < 0) {
    datagram_fail(errno);
  }
  std::vector<char> buffer(datagram_max_answer);
  for (;;) {
    if (socket_readable(fd.get())) {
      const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
      // Zero bytes is an empty datagram and thus an answer, not an end of connection as on TCP.
      if (n >= 0) {
        answer.received = clock.wall();
        answer.bytes.assign(buffer.data(), static_cast<std::size_t>(n));
        return answer;
      }
      // A refused port shows as ECONNREFUSED on the connected socket.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        datagram_fail(errno);
      }
    }
    if (!socket_wait_slice(deadline)) {
      throw DatagramTimeout("timed out");
    }
  }
}

}  // namespace damvex
