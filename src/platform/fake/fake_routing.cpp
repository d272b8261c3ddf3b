/*
 * Answers each route query with one stored address and counts the queries, under one mutex so that
 * a test may change the address meanwhile.
 */
#include "platform/fake/fake_routing.hpp"

#include <utility>

namespace damvex {

std::optional<std::string> FakeRouting::source_address_towards(const std::string&, int) {
  std::lock_guard lock(mutex_);
  ++queries_;
  return address_;
}

long FakeRouting::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void FakeRouting::set_source_address(std::optional<std::string> address) {
  std::lock_guard lock(mutex_);
  address_ = std::move(address);
}

}  // namespace damvex
