#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace damvex {

// A failure of a file server or of the way to it, with the library's or the server's own text;
// never built from the login, so a password cannot reach a log through it.
class RemoteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry of a server folder; -1 where the server does not report a value.
struct RemoteEntry {
  enum class Kind { file, directory, other };
  std::string name;
  Kind kind = Kind::other;
  std::int64_t size = -1;
  std::int64_t mtime = -1;  // whole Unix seconds
};

struct RemoteLogin {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  double connect_timeout_s = 20.0;
  double data_timeout_s = 60.0;
  // SFTP only: the host keys that are trusted (account's list, then the system-wide one).
  std::string known_hosts;
  std::string global_known_hosts;
  // SFTP only: the library's diagnostics (level, text); the password never reaches it.
  std::function<void(std::string_view, std::string_view)> log;
};

// An SFTP channel over a logged-in SSH session; closing it (the destructor) ignores errors.
class SftpSession {
 public:
  virtual ~SftpSession() = default;
  // None when there is no such file; other failures throw `RemoteError`.
  virtual std::optional<RemoteEntry> stat(const std::string& path) = 0;
  virtual void mkdir(const std::string& path, int mode) = 0;
  // The entries with their attributes, links not followed; none when there is no such folder.
  virtual std::optional<std::vector<RemoteEntry>> readdir(const std::string& path) = 0;
  // Writes the local file (a host path) to `path`, replacing what is there.
  virtual void write(const std::string& path, const std::string& local_file) = 0;
  // With the POSIX rename extension, which replaces `to`; false when the server lacks it or refuses.
  virtual bool rename_posix(const std::string& from, const std::string& to) = 0;
  virtual void rename(const std::string& from, const std::string& to) = 0;
  // False when there was no such file.
  virtual bool unlink(const std::string& path) = 0;
  virtual void rmdir(const std::string& path) = 0;
  virtual void utimes(const std::string& path, std::int64_t mtime) = 0;
};

class SftpClient {
 public:
  virtual ~SftpClient() = default;
  // Connects, checks the host key against the known-hosts lists (only a listed, equal key
  // passes), logs in with the password or the agent's keys, with compression; throws `RemoteError`.
  virtual std::unique_ptr<SftpSession> connect(const RemoteLogin& login) = 0;
};

// One reply of an FTP server: its code and its whole text (every line, the code included).
struct FtpReply {
  int code = 0;
  std::string text;
  bool positive() const { return code >= 100 && code < 400; }
  bool permanent_error() const { return code >= 500 && code < 600; }
};

// A logged-in FTP control connection in binary mode; data connections are passive and go to the
// control connection's peer, whatever address the 227 reply names.
class FtpSession {
 public:
  virtual ~FtpSession() = default;
  // One command and its final reply. A command holding CR, LF or NUL is refused (`RemoteError`)
  // before anything is sent: a name from a listing must not add a command.
  virtual FtpReply command(const std::string& line) = 0;
  // A listing command (MLSD, NLST) whose data connection's bytes go to `data`.
  virtual FtpReply list(const std::string& line, std::string& data) = 0;
  // STOR of the local file (a host path) under `name`.
  virtual FtpReply store(const std::string& name, const std::string& local_file) = 0;
  // Drops the connection without QUIT.
  virtual void close() = 0;
};

class FtpClient {
 public:
  virtual ~FtpClient() = default;
  // Connects, reads the greeting, logs in (USER, PASS) and sets binary mode; throws `RemoteError`
  // with the server's reply.
  virtual std::unique_ptr<FtpSession> connect(const RemoteLogin& login) = 0;
};

}  // namespace damvex
