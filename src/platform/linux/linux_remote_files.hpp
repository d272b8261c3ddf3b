#pragma once

#include "platform/clock.hpp"
#include "platform/remote_files.hpp"

namespace damvex {

// SFTP over libssh: only a host key listed in the known-hosts files passes. The name look-up and
// the TCP connection are ours, bounded on `clock`; libssh gets the connected socket.
class LinuxSftpClient final : public SftpClient {
 public:
  explicit LinuxSftpClient(Clock& clock) : clock_(clock) {}
  std::unique_ptr<SftpSession> connect(const RemoteLogin& login) override;

 private:
  Clock& clock_;
};

// FTP of our own on POSIX sockets; every wait polls against a deadline on `clock`.
class LinuxFtpClient final : public FtpClient {
 public:
  explicit LinuxFtpClient(Clock& clock) : clock_(clock) {}
  std::unique_ptr<FtpSession> connect(const RemoteLogin& login) override;

 private:
  Clock& clock_;
};

}  // namespace damvex
