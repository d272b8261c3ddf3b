#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/name_resolver.hpp"
#include "platform/fake/fake_records.hpp"

namespace damvex {

// Scripted names: "localhost" is 127.0.0.1; every other name does not resolve until a test gives
// it addresses or a failure.
class FakeNameResolver final : public NameResolver {
 public:
  FakeNameResolver();

  std::vector<std::string> resolve(const std::string& host) override;

  void set(const std::string& host, std::vector<std::string> addresses);
  // The look-up of `host` throws std::runtime_error with `message`.
  void fail(const std::string& host, std::string message);
  // The hosts looked up, in order (the latest `kept_records` at least).
  std::vector<std::string> lookups() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> addresses_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> lookups_;
};

}  // namespace damvex
