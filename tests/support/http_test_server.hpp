#pragma once

#include <memory>
#include <string>

#include "support/server_process.hpp"

namespace damvex::testing {

// A small HTTP server on 127.0.0.1 for one test (see http_test_server.py for its answers).
class HttpTestServer {
 public:
  HttpTestServer();
  // Serves the files below `dir` over HTTPS with the certificate and key given (those of
  // `TestCertificates`), with the marker files of http_test_server.py switching single answers.
  HttpTestServer(const std::string& dir, const std::string& cert_file, const std::string& key_file);
  // "http://127.0.0.1:<port>", or "https://..." for the TLS file mode.
  std::string url() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_); }
  int port() const { return port_; }

 private:
  std::unique_ptr<ServerProcess> process_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace damvex::testing
