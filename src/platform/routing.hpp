#pragma once

#include <optional>
#include <string>

namespace damvex {

// What the kernel's routing says about the host's own addresses.
class Routing {
 public:
  virtual ~Routing() = default;

  // The local address the kernel chooses for IPv4 datagrams to `ipv4`:`port`: a UDP socket is
  // connected there (which sends nothing) and its own address read. None when there is no route
  // or a socket call fails.
  virtual std::optional<std::string> source_address_towards(const std::string& ipv4, int port) = 0;
};

}  // namespace damvex
