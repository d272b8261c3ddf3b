/*
 * Finds the local IPv4 address the kernel would use towards a target, by connecting a UDP socket
 * and reading back its own address.
 */
#include "platform/linux/linux_routing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform/unique_fd.hpp"

namespace damvex {

std::optional<std::string> LinuxRouting::source_address_towards(const std::string& ipv4, int port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  // Takes only a dotted IPv4 address; a host name ends here with nullopt, without a look-up.
  if (::inet_pton(AF_INET, ipv4.c_str(), &target.sin_addr) != 1) {
    return std::nullopt;
  }
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Connecting a datagram socket sends no packet; it makes the kernel choose route and source
  // address.
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return std::nullopt;
  }
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0 || own.sin_family != AF_INET) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &own.sin_addr, text, sizeof text) == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace damvex
