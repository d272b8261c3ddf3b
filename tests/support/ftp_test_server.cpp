/*
 * Runs the Python FTP server script over a fresh temporary folder for the life of one object. The
 * constructor creates the folder, starts the script on it and takes the port from the script's
 * ready line; the destructor undoes this in reverse. Tests can ask unavailable() first, which
 * tries the interpreter and then the import.
 */
#include "support/ftp_test_server.hpp"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace damvex::testing {

std::optional<std::string> FtpTestServer::unavailable() {
  if (::access(python3_program, X_OK) != 0) {
    return std::string(python3_program) + " missing (scripts/install-deps)";
  }
  if (capture_program({python3_program, "-c", "import pyftpdlib"}).exit_code != 0) {
    return "pyftpdlib missing (package python3-pyftpdlib, scripts/install-deps)";
  }
  return std::nullopt;
}

FtpTestServer::FtpTestServer(std::vector<std::string> without) {
  std::string templ = (std::filesystem::temp_directory_path() / "damvex-ftp-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real path afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  folder_ = templ;
  std::vector<std::string> argv = {python3_program,
                                   std::string(DAMVEX_SOURCE_DIR) + "/tests/support/ftp_test_server.py",
                                   "--root",
                                   folder_,
                                   "--user",
                                   user,
                                   "--password",
                                   password};
  for (const std::string& w : without) {
    argv.push_back("--without");
    argv.push_back(w);
  }
  process_ = std::make_unique<ServerProcess>(argv);
  port_ = std::stoi(process_->ready_line());
}

FtpTestServer::~FtpTestServer() {
  // The server goes before the folder it serves; the error code keeps the removal from throwing in
  // a destructor.
  process_.reset();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace damvex::testing
