/*
 * Binding to port 0 lets the kernel pick an unused loopback port, which getsockname reads back for
 * the caller.
 */
#include "support/scripted_ftp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

namespace damvex::testing {

UniqueFd listen_loopback(int& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The UniqueFd closes a half-prepared socket as this throws, and `port` stays as it was.
    throw std::runtime_error("no listening socket");
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace damvex::testing
