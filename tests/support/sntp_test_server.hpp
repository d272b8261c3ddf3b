#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace damvex::testing {

// A scripted SNTP server on 127.0.0.1 (a port the kernel picks) in a thread of the test: every
// request goes to the handler, whose bytes are sent back; none is silence. Stopped and joined
// when the object goes.
class SntpTestServer {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;
  explicit SntpTestServer(Handler handler);
  ~SntpTestServer();
  SntpTestServer(const SntpTestServer&) = delete;
  SntpTestServer& operator=(const SntpTestServer&) = delete;

  int port() const { return port_; }
  std::vector<std::string> requests() const;

 private:
  void serve();

  Handler handler_;
  UniqueFd socket_;
  UniqueFd stop_;  // eventfd
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A server answer of 48 bytes (version 3, mode 4, stratum 2) with the receive time stamp `t2` and
// the transmit time stamp `t3`, both in Unix seconds.
std::string sntp_answer(double t2, double t3);

}  // namespace damvex::testing
