#pragma once

#include "platform/name_resolver.hpp"

namespace damvex {

// getaddrinfo(3) with the system's resolver configuration.
class LinuxNameResolver final : public NameResolver {
 public:
  std::vector<std::string> resolve(const std::string& host) override;
};

}  // namespace damvex
