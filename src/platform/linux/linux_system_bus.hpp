#pragma once

#include "platform/system_bus.hpp"

namespace damvex {

class LinuxSystemBus final : public SystemBus {
 public:
  // The client library is part of the program, so it is always there.
  bool client_available() override { return true; }
};

}  // namespace damvex
