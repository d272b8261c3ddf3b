#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/remote_files.hpp"

namespace damvex {

// One file server in memory: absolute paths to folders and files. The root "/" always exists.
struct FakeRemoteServer {
  struct Node {
    bool directory = false;
    std::string content;
    std::int64_t mtime = 0;
  };
  std::map<std::string, Node> nodes{{"/", Node{true, {}, 0}}};
  // The server's clock, given to what it writes.
  std::int64_t now = 1'700'000'000;
  // Refuses the login (a host key not listed, a wrong password) with this text.
  std::optional<std::string> refuse_connect;
  // The next failure of an operation, by name ("rename", "write", "mkdir", "MKD", "RNTO", ...):
  // the text of the error (SFTP) or the reply (FTP), for `times` calls after `skip` that pass.
  struct Failure {
    std::string text;
    int times = 1;
    int skip = 0;
  };
  void fail(const std::string& operation, std::string text, int times = 1, int skip = 0) {
    failures[operation] = {std::move(text), times, skip};
  }
  std::optional<std::string> take_failure(const std::string& operation);
  // Called at every operation by name, before its failure is taken (a slow server moves the
  // fake clock here).
  std::function<void(const std::string& operation)> on_operation;
  // FTP: what the server offers.
  bool mlsd = true;
  bool size = true;
  bool mfmt = true;
  bool posix_rename = true;

  bool exists(const std::string& path) const { return nodes.contains(path); }
  void put(const std::string& path, std::string content, std::int64_t mtime);
  std::map<std::string, Failure> failures;
};

// Servers by host and port; an unknown one is refused like a closed port.
class FakeRemoteServers {
 public:
  FakeRemoteServer& server(const std::string& host, int port) { return servers_[{host, port}]; }
  int connects = 0;

 protected:
  // Counts the attempt; throws the refusal of an unknown server or of one set to refuse.
  FakeRemoteServer& reachable(const RemoteLogin& login);

 private:
  std::map<std::pair<std::string, int>, FakeRemoteServer> servers_;
};

class FakeSftpClient final : public SftpClient, public FakeRemoteServers {
 public:
  std::unique_ptr<SftpSession> connect(const RemoteLogin& login) override;
};

class FakeFtpClient final : public FtpClient, public FakeRemoteServers {
 public:
  std::unique_ptr<FtpSession> connect(const RemoteLogin& login) override;
};

}  // namespace damvex
