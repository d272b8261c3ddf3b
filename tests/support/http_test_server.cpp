/*
 * Runs the Python HTTP server script as a ServerProcess, in plain or TLS file mode, and reads the
 * port from its ready line.
 */
#include "support/http_test_server.hpp"

namespace damvex::testing {

namespace {

const std::string script = std::string(DAMVEX_SOURCE_DIR) + "/tests/support/http_test_server.py";

}  // namespace

// process_ is declared before port_, so the script is started before its ready line is read.
HttpTestServer::HttpTestServer()
    : process_(std::make_unique<ServerProcess>(std::vector<std::string>{"/usr/bin/python3", script})),
      port_(std::stoi(process_->ready_line())) {}

HttpTestServer::HttpTestServer(const std::string& dir, const std::string& cert_file, const std::string& key_file)
    : process_(std::make_unique<ServerProcess>(std::vector<std::string>{"/usr/bin/python3", script, "--dir", dir,
                                                                        "--cert", cert_file, "--key", key_file})),
      port_(std::stoi(process_->ready_line())),
      tls_(true) {}

}  // namespace damvex::testing
