/*
 * Transfers and manages remote files over SFTP. `connect` opens the socket itself, hands it to
 * libssh, checks the host key, logs in and only then starts the SFTP channel; the session it
 * returns owns all of that until destroyed. Failed session calls raise `RemoteError`, except that
 * `stat`, `readdir` and `unlink` report a missing path, and `rename_posix` any failure, through
 * the return value. Log lines reach the login's sink through one process-wide slot, filled before
 * the handshake and cleared after the disconnect.
 */
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/bounded_connect.hpp"
#include "platform/linux/linux_remote_files.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

namespace {

// libssh's log callback is process-wide; one connection at a time feeds its own sink.
std::mutex log_mutex;
std::function<void(std::string_view, std::string_view)> log_sink;

// The sink runs with `log_mutex` held, so it must not open or close a session or call into libssh:
// the mutex is not recursive.
void log_callback(int priority, const char*, const char* buffer, void*) {
  std::lock_guard lock(log_mutex);
  if (log_sink && buffer != nullptr) {
    // Lower numbers are more severe: `SSH_LOG_WARN` is 1, so a line at `SSH_LOG_PROTOCOL`, which
    // is 2, goes out as DEBUG.
    log_sink(priority <= SSH_LOG_WARN ? "WARNING" : "DEBUG", buffer);
  }
}

class LogScope {
 public:
  explicit LogScope(const RemoteLogin& login) {
    std::lock_guard lock(log_mutex);
    log_sink = login.log;
    ssh_set_log_callback(log_callback);
  }
  // Taking the lock waits for a sink call still running, so the sink is not used once the scope is
  // gone.
  ~LogScope() {
    std::lock_guard lock(log_mutex);
    log_sink = nullptr;
  }
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;
};

// Symbolic links and special files count as `other`.
RemoteEntry::Kind entry_kind_of(std::uint8_t type) {
  return type == SSH_FILEXFER_TYPE_REGULAR     ? RemoteEntry::Kind::file
         : type == SSH_FILEXFER_TYPE_DIRECTORY ? RemoteEntry::Kind::directory
                                               : RemoteEntry::Kind::other;
}

RemoteEntry entry_of(sftp_attributes a) {
  RemoteEntry e;
  e.name = a->name != nullptr ? a->name : "";
  e.kind = entry_kind_of(a->type);
  // Servers may leave attributes out; size and mtime are taken only when the flags say they were
  // sent, otherwise the entry keeps its defaults.
  if ((a->flags & SSH_FILEXFER_ATTR_SIZE) != 0) {
    e.size = static_cast<std::int64_t>(a->size);
  }
  if ((a->flags & SSH_FILEXFER_ATTR_ACMODTIME) != 0) {
    e.mtime = a->mtime;
  }
  return e;
}

class LinuxSftpSession final : public SftpSession {
 public:
  LinuxSftpSession(std::unique_ptr<LogScope> log, ssh_session session, sftp_session sftp)
      : log_(std::move(log)), session_(session), sftp_(sftp) {}
  // The SFTP channel belongs to the SSH session and goes first. `log_` is destroyed after this
  // body, so lines logged during the disconnect still reach the sink.
  ~LinuxSftpSession() override {
    sftp_free(sftp_);
    ssh_disconnect(session_);
    ssh_free(session_);
  }
  LinuxSftpSession(const LinuxSftpSession&) = delete;
  LinuxSftpSession& operator=(const LinuxSftpSession&) = delete;

  std::optional<RemoteEntry> stat(const std::string& path) override {
    sftp_attributes a = sftp_stat(sftp_, path.c_str());
    if (a == nullptr) {
      if (sftp_get_error(sftp_) == SSH_FX_NO_SUCH_FILE) {
        return std::nullopt;
      }
      fail("stat " + path);
    }
    RemoteEntry e = entry_of(a);
    sftp_attributes_free(a);
    return e;
  }
  void mkdir(const std::string& path, int mode) override {
    if (sftp_mkdir(sftp_, path.c_str(), static_cast<mode_t>(mode)) != 0) {
      fail("mkdir " + path);
    }
  }
  std::optional<std::vector<RemoteEntry>> readdir(const std::string& path) override {
    sftp_dir dir = sftp_opendir(sftp_, path.c_str());
    if (dir == nullptr) {
      if (sftp_get_error(sftp_) == SSH_FX_NO_SUCH_FILE) {
        return std::nullopt;
      }
      fail("opendir " + path);
    }
    std::vector<RemoteEntry> out;
    // Null means either the end of the listing or an error, and each entry is ours to free.
    while (sftp_attributes a = sftp_readdir(sftp_, dir)) {
      out.push_back(entry_of(a));
      sftp_attributes_free(a);
    }
    // Tells the two apart, and has to be asked before `sftp_closedir` frees the handle. A listing
    // cut short throws instead of passing as a complete one.
    const bool complete = sftp_dir_eof(dir) != 0;
    sftp_closedir(dir);
    if (!complete) {
      fail("readdir " + path);
    }
    return out;
  }
  void write(const std::string& path, const std::string& local_file) override {
    // Opened before the remote file, so an unreadable local file leaves the remote one untouched.
    const UniqueFd in(::open(local_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
      throw RemoteError("lokale Datei nicht lesbar: " + local_file);
    }
    // Truncates the target at once, so a failure further on leaves a partial file there. The mode
    // counts only when the file is created.
    sftp_file f = sftp_open(sftp_, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    if (f == nullptr) {
      fail("open " + path);
    }
    char buf[65536];
    for (;;) {
      // A 150000-byte file typically arrives as 65536, 65536 and 18928 bytes, then 0 ends the
      // loop.
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        sftp_close(f);
        throw RemoteError("lokale Datei nicht lesbar: " + local_file);
      }
      if (n == 0) {
        break;
      }
      // A short write counts as a failure; the rest is not sent again.
      if (sftp_write(f, buf, static_cast<std::size_t>(n)) != n) {
        sftp_close(f);
        fail("write " + path);
      }
    }
    // The server may report an error only at the close, so the upload succeeds only once this
    // does.
    if (sftp_close(f) != 0) {
      fail("close " + path);
    }
  }
  // False covers both a missing extension and a failed rename; nothing is thrown.
  bool rename_posix(const std::string& from, const std::string& to) override {
    if (sftp_extension_supported(sftp_, "posix-rename@openssh.com", "1") == 0) {
      return false;
    }
    // libssh 0.10 has no call of its own for the extension; its rename sends the extension's
    // request when the server offers it. Should it not replace the target, the caller's fallback
    // (remove, then rename) does.
    return sftp_rename(sftp_, from.c_str(), to.c_str()) == 0;
  }
  void rename(const std::string& from, const std::string& to) override {
    if (sftp_rename(sftp_, from.c_str(), to.c_str()) != 0) {
      fail("rename " + from);
    }
  }
  // False means the file was already gone, which is not an error; other failures throw.
  bool unlink(const std::string& path) override {
    if (sftp_unlink(sftp_, path.c_str()) == 0) {
      return true;
    }
    if (sftp_get_error(sftp_) == SSH_FX_NO_SUCH_FILE) {
      return false;
    }
    fail("unlink " + path);
  }
  void rmdir(const std::string& path) override {
    if (sftp_rmdir(sftp_, path.c_str()) != 0) {
      fail("rmdir " + path);
    }
  }
  void utimes(const std::string& path, std::int64_t mtime) override {
    // SFTP sets both times together, so the access time gets the same value as the modification
    // time.
    struct timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    if (sftp_utimes(sftp_, path.c_str(), times) != 0) {
      fail("utimes " + path);
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw RemoteError("SFTP " + what + ": " + ssh_get_error(session_) + " (" + std::to_string(sftp_get_error(sftp_)) + ")");
  }

  std::unique_ptr<LogScope> log_;
  ssh_session session_;
  sftp_session sftp_;
};

}  // namespace

std::unique_ptr<SftpSession> LinuxSftpClient::connect(const RemoteLogin& login) {
  // Made before the session and destroyed after it on every path, so the handshake and its
  // failures are logged too.
  auto scope = std::make_unique<LogScope>(login);
  ssh_session s = ssh_new();
  if (s == nullptr) {
    throw RemoteError("SSH-Sitzung nicht angelegt");
  }
  auto fail = [&](const std::string& what) {
    // The error text lives in the session and must be copied before `ssh_free`.
    const std::string text = what + ": " + ssh_get_error(s);
    ssh_disconnect(s);
    ssh_free(s);
    throw RemoteError(text);
  };
  // libssh reads options through untyped pointers, so these variables need exactly the types it
  // expects: unsigned int for the port, long for the time-out.
  const unsigned port = static_cast<unsigned>(login.port);
  const long timeout = static_cast<long>(login.connect_timeout_s);
  // Protocol at most: packets or authentication would carry secrets into the log.
  const int verbosity = SSH_LOG_PROTOCOL;
  ssh_options_set(s, SSH_OPTIONS_HOST, login.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, login.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s, SSH_OPTIONS_COMPRESSION, "yes");
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, login.known_hosts.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, login.global_known_hosts.c_str());
  // No ~/.ssh/config of whoever runs the program may change the checks.
  const int no = 0;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  // libssh's own look-up has no time-out; the socket it gets is connected within ours, while the
  // host name stays the one the known-hosts files are searched for.
  UniqueFd fd;
  try {
    fd = connect_within(clock_, login.host, login.port, login.connect_timeout_s, "SSH-Verbindung fehlgeschlagen");
  } catch (const RemoteError&) {
    // Nothing is connected yet, so freeing the session is enough; the exception goes on unchanged.
    ssh_free(s);
    throw;
  }
  socket_t raw = fd.get();
  if (ssh_options_set(s, SSH_OPTIONS_FD, &raw) != SSH_OK) {
    fail("SSH-Verbindung fehlgeschlagen");
  }
  // Until here `fd` closes the socket on failure; from here on the session does, and keeping both
  // would close it twice.
  fd.release();  // libssh closes it with the session
  if (ssh_connect(s) != SSH_OK) {
    fail("SSH-Verbindung fehlgeschlagen");
  }
  const ssh_known_hosts_e known = ssh_session_is_known_server(s);
  // Must come before any login step, or the password could go to an unverified host. Anything but
  // OK ends the connection, including a missing known-hosts file or an error during the check.
  if (known != SSH_KNOWN_HOSTS_OK) {
    fail(known == SSH_KNOWN_HOSTS_CHANGED ? "Host-Schluessel geaendert" : "Host-Schluessel nicht bekannt");
  }
  // The password is the owner's login; an agent's keys are the alternative.
  int auth = ssh_userauth_none(s, nullptr);
  // Each method is tried only if the one before did not fully succeed; a partial success also
  // moves on to the next.
  if (auth != SSH_AUTH_SUCCESS) {
    auth = ssh_userauth_password(s, nullptr, login.password.c_str());
  }
  if (auth != SSH_AUTH_SUCCESS) {
    auth = ssh_userauth_agent(s, nullptr);
  }
  if (auth != SSH_AUTH_SUCCESS) {
    fail("SSH-Anmeldung fehlgeschlagen");
  }
  sftp_session sftp = sftp_new(s);
  if (sftp == nullptr || sftp_init(sftp) != SSH_OK) {
    if (sftp != nullptr) {
      // Has to happen before `fail`, which frees the session this channel belongs to.
      sftp_free(sftp);
    }
    fail("SFTP-Kanal nicht geoeffnet");
  }
  const long data_timeout = static_cast<long>(login.data_timeout_s);
  // The connect time-out covered handshake, login and channel set-up; file operations from here on
  // run under the data time-out.
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &data_timeout);
  return std::make_unique<LinuxSftpSession>(std::move(scope), s, sftp);
}

}  // namespace damvex
