#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/server_process.hpp"

namespace damvex::testing {

// OpenSSH's sshd (openssh-server) on a free port of 127.0.0.1, run as the test's own user with a
// configuration and a host key made for this run: SFTP only (internal-sftp), login with a key
// that an ssh-agent of the fixture's own offers (SSH_AUTH_SOCK points at it while the object
// lives); passwords are asked for and always refused. Paths on the server are the host's own.
class SshTestServer {
 public:
  // Why the server cannot run here (a program missing), or none.
  static std::optional<std::string> unavailable();

  SshTestServer();
  ~SshTestServer();
  SshTestServer(const SshTestServer&) = delete;
  SshTestServer& operator=(const SshTestServer&) = delete;

  int port() const { return port_; }
  // The account sshd runs as, the only one it lets in.
  const std::string& user() const { return user_; }
  // "[127.0.0.1]:<port> ssh-ed25519 <key>" for a known-hosts file.
  std::string known_hosts_line() const;
  // The same host with a key the server does not have.
  std::string other_key_line() const;
  // A folder of this run, on the server as on the host.
  const std::string& folder() const { return folder_; }

 private:
  std::string dir_;
  std::string folder_;
  std::string user_;
  std::string host_key_pub_;
  std::string other_key_pub_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> agent_;
  std::unique_ptr<ServerProcess> sshd_;
};

}  // namespace damvex::testing
