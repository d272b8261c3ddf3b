/*
 * Route look-up through the kernel; nullopt when no source address is found.
 */
#pragma once

#include "platform/routing.hpp"

namespace damvex {

class LinuxRouting final : public Routing {
 public:
  std::optional<std::string> source_address_towards(const std::string& ipv4, int port) override;
};

}  // namespace damvex
