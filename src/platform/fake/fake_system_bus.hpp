#pragma once

#include <atomic>

#include "platform/system_bus.hpp"

namespace damvex {

// Answers as the test sets it (usable by default).
class FakeSystemBus final : public SystemBus {
 public:
  bool client_available() override { return available_.load(); }
  void set_client_available(bool available) { available_ = available; }

 private:
  std::atomic<bool> available_{true};
};

}  // namespace damvex
