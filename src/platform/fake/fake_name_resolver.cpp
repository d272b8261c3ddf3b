/*
 * Answers host look-ups from two in-memory tables, one of addresses and one of failures, with a
 * mutex guarding both and the log of hosts asked for.
 */
#include "platform/fake/fake_name_resolver.hpp"
#include "platform/fake/fake_records.hpp"

#include <stdexcept>

namespace damvex {

FakeNameResolver::FakeNameResolver() { addresses_["localhost"] = {"127.0.0.1"}; }

std::vector<std::string> FakeNameResolver::resolve(const std::string& host) {
  std::lock_guard lock(mutex_);
  keep_recent(lookups_);
  // Logged before the failure check, so a look-up that throws is in the log too.
  lookups_.push_back(host);
  if (auto f = failures_.find(host); f != failures_.end()) {
    throw std::runtime_error(f->second);
  }
  auto a = addresses_.find(host);
  return a == addresses_.end() ? std::vector<std::string>{} : a->second;
}

void FakeNameResolver::set(const std::string& host, std::vector<std::string> addresses) {
  std::lock_guard lock(mutex_);
  // resolve tests failures_ first, so a failure left here would hide the new addresses.
  failures_.erase(host);
  addresses_[host] = std::move(addresses);
}

void FakeNameResolver::fail(const std::string& host, std::string message) {
  std::lock_guard lock(mutex_);
  failures_[host] = std::move(message);
}

std::vector<std::string> FakeNameResolver::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

}  // namespace damvex
