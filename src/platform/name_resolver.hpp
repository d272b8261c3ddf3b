#pragma once

#include <string>
#include <vector>

namespace damvex {

// Host names to addresses (getaddrinfo).
class NameResolver {
 public:
  virtual ~NameResolver() = default;

  // The addresses of a host in the resolver's order of preference, as text ("192.0.2.7",
  // "2001:db8::7"); empty when the name does not resolve. Throws when the look-up itself fails
  // (out of memory, a system error).
  virtual std::vector<std::string> resolve(const std::string& host) = 0;
};

}  // namespace damvex
