#pragma once

#include <memory>
#include <string>

#include "support/server_process.hpp"

namespace damvex::testing {

// A small HTTP server on 127.0.0.1 for one test (see http_test_server.py for its answers).
class HttpTestServer {
 public:
  HttpTestServer();
  // "http://127.0.0.1:<port>"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<ServerProcess> process_;
  int port_ = 0;
};

}  // namespace damvex::testing
