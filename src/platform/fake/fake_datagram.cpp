/*
 * An exchange looks up the rule scripted for the host, runs it on the recorded request and turns
 * the reply into an answer, an error or a time-out; all waiting is done on the clock. Every kind
 * of script goes through `on`, so the latest one set for a host replaces the one before.
 */
#include "platform/fake/fake_datagram.hpp"
#include "platform/fake/fake_records.hpp"

#include <algorithm>

namespace damvex {

FakeDatagram::FakeDatagram(Clock& clock) : clock_(clock) {}

DatagramAnswer FakeDatagram::exchange(const std::string& host, int port, std::string_view request, double timeout_s) {
  Rule rule;
  const Request recorded{host, port, std::string(request)};
  {
    // The lock covers only the bookkeeping. The rule runs on a copy outside it, so it may call
    // this object itself, and a sleeping exchange holds up no other thread.
    std::lock_guard lock(mutex_);
    keep_recent(requests_);
    requests_.push_back(recorded);
    if (const auto it = rules_.find(host); it != rules_.end()) {
      rule = it->second;
    }
  }
  DatagramAnswer answer;
  answer.sent = clock_.wall();
  // Without a rule the empty reply ends as silence below.
  const Reply reply = rule ? rule(recorded) : Reply{};
  if (reply.error) {
    throw DatagramError(*reply.error);
  }
  // An answer due exactly at the time-out still arrives: with a time-out of 2.0, `takes_s` 2.0
  // sleeps 2.0 and answers, while 2.5 sleeps 2.0 and throws.
  if (!reply.bytes || reply.takes_s > timeout_s) {
    clock_.sleep(timeout_s);
    throw DatagramTimeout("timed out");
  }
  if (reply.takes_s > 0) {
    clock_.sleep(reply.takes_s);
  }
  answer.received = clock_.wall();
  answer.bytes = reply.bytes->substr(0, std::min(reply.bytes->size(), datagram_max_answer));
  return answer;
}

void FakeDatagram::answer(const std::string& host, std::string bytes) {
  on(host, [bytes = std::move(bytes)](const Request&) { return Reply{.bytes = bytes}; });
}

void FakeDatagram::silence(const std::string& host) {
  on(host, [](const Request&) { return Reply{}; });
}

void FakeDatagram::fail(const std::string& host, std::string message) {
  on(host, [message = std::move(message)](const Request&) { return Reply{.error = message}; });
}

void FakeDatagram::on(const std::string& host, Rule rule) {
  std::lock_guard lock(mutex_);
  rules_[host] = std::move(rule);
}

void FakeDatagram::reset() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  requests_.clear();
}

std::vector<FakeDatagram::Request> FakeDatagram::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeDatagram::hosts_asked() const {
  std::vector<std::string> hosts;
  // `requests` takes the lock and returns a copy, so this method must not hold the mutex itself.
  for (const Request& r : requests()) {
    hosts.push_back(r.host);
  }
  return hosts;
}

}  // namespace damvex
