#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/server_process.hpp"

namespace damvex::testing {

// pyftpdlib (python3-pyftpdlib) on a free port of 127.0.0.1 with one virtual user whose home, the
// server's "/", is `folder()`; `without` names commands it does not know (MLSD, SIZE, MFMT).
class FtpTestServer {
 public:
  // Why the server cannot run here (Python or pyftpdlib missing), or none.
  static std::optional<std::string> unavailable();

  explicit FtpTestServer(std::vector<std::string> without = {});
  ~FtpTestServer();
  FtpTestServer(const FtpTestServer&) = delete;
  FtpTestServer& operator=(const FtpTestServer&) = delete;

  int port() const { return port_; }
  const std::string& folder() const { return folder_; }
  static constexpr const char* user = "sicherung";
  static constexpr const char* password = "Ftp-Pa55+wort";

 private:
  std::string folder_;
  std::unique_ptr<ServerProcess> process_;
  int port_ = 0;
};

}  // namespace damvex::testing
