#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/routing.hpp"

namespace damvex {

// Answers the source address the test sets ("192.168.1.50" by default; none: no route).
class FakeRouting final : public Routing {
 public:
  std::optional<std::string> source_address_towards(const std::string& ipv4, int port) override;
  void set_source_address(std::optional<std::string> address);
  // How often the source address was asked for so far.
  long queries() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> address_ = "192.168.1.50";
  long queries_ = 0;
};

}  // namespace damvex
