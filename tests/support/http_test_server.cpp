#include "support/http_test_server.hpp"

namespace damvex::testing {

HttpTestServer::HttpTestServer()
    : process_(std::make_unique<ServerProcess>(std::vector<std::string>{
          "/usr/bin/python3", std::string(DAMVEX_SOURCE_DIR) + "/tests/support/http_test_server.py"})),
      port_(std::stoi(process_->ready_line())) {}

}  // namespace damvex::testing
