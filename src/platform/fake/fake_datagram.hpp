#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/datagram.hpp"
#include "platform/fake/fake_records.hpp"

namespace damvex {

class Clock;

// Scripted datagram peers by host. A host without a script stays silent, as on a machine without
// network: the exchange waits its whole time-out on the clock and then times out.
class FakeDatagram final : public Datagram {
 public:
  struct Request {
    std::string host;
    int port = 0;
    std::string bytes;
  };
  // Bytes: the answer; an error: the exchange fails with it; neither: silence.
  struct Reply {
    std::optional<std::string> bytes;
    std::optional<std::string> error;
    // Virtual seconds before the answer comes; longer than the time-out is silence.
    double takes_s = 0.0;
  };
  using Rule = std::function<Reply(const Request&)>;

  explicit FakeDatagram(Clock& clock);

  DatagramAnswer exchange(const std::string& host, int port, std::string_view request, double timeout_s) override;

  void answer(const std::string& host, std::string bytes);
  void silence(const std::string& host);
  void fail(const std::string& host, std::string message);
  // Answers each request to `host` as the rule says (an answer built from the clock's time).
  void on(const std::string& host, Rule rule);

  // Forgets every script and every request.
  void reset();

  // The requests in order (the latest `kept_records` at least).
  std::vector<Request> requests() const;
  std::vector<std::string> hosts_asked() const;

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Rule> rules_;
  std::vector<Request> requests_;
};

}  // namespace damvex
