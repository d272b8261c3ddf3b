/*
 * Runs FTP sessions over a control connection and a fresh passive data connection for each listing
 * or upload. Creating a session connects, logs in and switches to binary, so a caller only ever
 * holds one that is ready. Each command is followed by reading its reply, and a transfer by a
 * second, final one; this pairing must hold, or later replies would be matched to the wrong
 * commands. Broken connections, time-outs and unreadable replies throw RemoteError, while a
 * server's refusal of a later command comes back as its reply.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/bounded_connect.hpp"
#include "platform/linux/linux_remote_files.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

namespace {

// A reply or a listing larger than this is no FTP server's.
constexpr std::size_t max_reply_bytes = 64 * 1024;
constexpr std::size_t max_listing_bytes = 16 * 1024 * 1024;

// A fixed end time shared by several waits, so that many small steps cannot stretch the total.
class Deadline {
 public:
  Deadline(Clock& clock, double seconds) : clock_(clock), end_(clock.monotonic() + seconds) {}
  // Milliseconds left for poll; throws when the time is up.
  int left_ms() const {
    const double left = end_ - clock_.monotonic();
    if (left <= 0) {
      throw RemoteError("FTP: Zeitueberschreitung");
    }
    // The added 1 keeps a rest below one millisecond from becoming 0, with which poll would return
    // at once and the loop would spin.
    return static_cast<int>(left * 1000.0) + 1;
  }

 private:
  Clock& clock_;
  double end_;
};

// Also returns when poll reports an error or a hang-up; the send or recv that follows then brings
// out the cause. A poll that times out loops once more, and left_ms() throws.
void wait_for(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, deadline.left_ms());
    if (n > 0) {
      return;
    }
    if (n < 0 && errno != EINTR) {
      throw RemoteError(std::string("FTP: poll: ") + std::strerror(errno));
    }
  }
}

void send_all(int fd, std::string_view bytes, const Deadline& deadline) {
  while (!bytes.empty()) {
    // Sends first and waits only when the socket is full. MSG_NOSIGNAL turns a connection closed
    // by the peer into an EPIPE error instead of a signal that would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      wait_for(fd, POLLOUT, deadline);
    } else {
      throw RemoteError(std::string("FTP: send: ") + std::strerror(errno));
    }
  }
}

class LinuxFtpSession final : public FtpSession {
 public:
  LinuxFtpSession(Clock& clock, const RemoteLogin& login) : clock_(clock), login_(login) {
    control_ = connect_within(clock_, login.host, login.port, login.connect_timeout_s, "FTP");
    timeout_s_ = login.connect_timeout_s;
    // The server speaks first; its greeting must be consumed before the first command, or it would
    // pass for the answer to USER.
    expect(read_reply(), "Begruessung");
    FtpReply user = command("USER " + login.user);
    // The password goes out only when the server asks for more; a user name accepted at once skips
    // it.
    if (user.code == 331 || user.code == 332) {
      user = command("PASS " + login.password);
    }
    expect(user, "Anmeldung");
    // The login ran under the connect limit; from here on the data limit applies.
    timeout_s_ = login.data_timeout_s;
    // Binary type, so that the server does not convert line ends and files keep their exact bytes.
    expect(command("TYPE I"), "TYPE I");
  }

  FtpReply command(const std::string& line) override {
    // A line break within a file name would end this command and start another. The length of 3 is
    // needed to keep the NUL in the searched set.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw RemoteError("FTP-Befehl mit Zeilenumbruch verweigert");
    }
    if (control_.get() < 0) {
      throw RemoteError("FTP-Verbindung geschlossen");
    }
    // Sending has a deadline of its own and read_reply() starts a new one, so a command may take
    // up to twice timeout_s_.
    send_all(control_.get(), line + "\r\n", Deadline(clock_, timeout_s_));
    return read_reply();
  }

  FtpReply list(const std::string& line, std::string& data) override {
    data.clear();
    return transfer(line, [&](int fd, const Deadline& d) {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          data.append(buf, static_cast<std::size_t>(n));
          if (data.size() > max_listing_bytes) {
            throw RemoteError("FTP: Verzeichnisliste zu lang");
          }
        } else if (n == 0) {
          // The server closes the data connection to mark the end of the listing.
          return;
        } else if (errno == EAGAIN || errno == EINTR) {
          wait_for(fd, POLLIN, d);
        } else {
          throw RemoteError(std::string("FTP: recv: ") + std::strerror(errno));
        }
      }
    });
  }

  FtpReply store(const std::string& name, const std::string& local_file) override {
    // Opened before anything is sent, so an unreadable file leaves the session untouched.
    const UniqueFd in(::open(local_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
      throw RemoteError("lokale Datei nicht lesbar: " + local_file);
    }
    return transfer("STOR " + name, [&](int fd, const Deadline&) {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
          throw RemoteError("lokale Datei nicht lesbar: " + local_file);
        }
        if (n == 0) {
          return;
        }
        // Each block gets the whole data time-out, as a stalled server is noticed per step.
        send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)), Deadline(clock_, timeout_s_));
      }
    });
  }

  void close() override { control_.reset(); }

 private:
  static void expect(const FtpReply& r, const char*) {
    if (!r.positive()) {
      throw RemoteError(r.text.empty() ? "FTP: keine Antwort" : r.text);
    }
  }

  // One line from the control connection, without CR LF.
  std::string read_line(const Deadline& d) {
    for (;;) {
      // One recv may bring several lines: of "150 a" and "226 b" arriving together, the first is
      // returned and the second stays in buffer_ for the next call.
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        return line;
      }
      if (buffer_.size() > max_reply_bytes) {
        throw RemoteError("FTP: Antwortzeile zu lang");
      }
      char buf[4096];
      const ssize_t n = ::recv(control_.get(), buf, sizeof buf, 0);
      if (n > 0) {
        buffer_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        throw RemoteError("FTP: Verbindung vom Server geschlossen");
      } else if (errno == EAGAIN || errno == EINTR) {
        wait_for(control_.get(), POLLIN, d);
      } else {
        throw RemoteError(std::string("FTP: recv: ") + std::strerror(errno));
      }
    }
  }

  // 0 stands for a line without a reply code: the first digit must be 1 to 5 and the next two any
  // digits.
  static int code_of(const std::string& line) {
    if (line.size() < 3 || line[0] < '1' || line[0] > '5' || line[1] < '0' || line[1] > '9' || line[2] < '0' || line[2] > '9') {
      return 0;
    }
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  }

  // A reply, multi-line ("123-" up to "123 ") joined with "\n".
  FtpReply read_reply() {
    // One deadline covers all lines of the reply, so a server trickling them out cannot extend it.
    const Deadline d(clock_, timeout_s_);
    std::string line = read_line(d);
    FtpReply r{code_of(line), line};
    if (r.code == 0) {
      throw RemoteError("FTP: unlesbare Antwort");
    }
    if (line.size() > 3 && line[3] == '-') {
      // After "230-Welcome" only a line starting with "230 " ends the reply; lines in between may
      // hold any text, even other codes.
      const std::string end = line.substr(0, 3) + " ";
      do {
        line = read_line(d);
        r.text += "\n" + line;
        if (r.text.size() > max_reply_bytes) {
          throw RemoteError("FTP: Antwort zu lang");
        }
      } while (!line.starts_with(end));
    }
    return r;
  }

  // PASV, the data connection to the control connection's own peer (the address in the 227
  // reply is not trusted: it could steer the connection elsewhere), the command, the transfer.
  template <typename Body>
  FtpReply transfer(const std::string& line, Body body) {
    const FtpReply pasv = command("PASV");
    if (pasv.code != 227) {
      // A refusal is handed back as the result, before any data connection exists.
      return pasv;
    }
    const auto open = pasv.text.find('(');
    unsigned v[6] = {};
    // The last two numbers form the port: 195 and 80 give 195 * 256 + 80 = 50000. Only these two
    // are range-checked, as the first four are not used.
    if (open == std::string::npos || std::sscanf(pasv.text.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6 ||
        v[4] > 255 || v[5] > 255) {
      throw RemoteError("FTP: unlesbare PASV-Antwort: " + pasv.text);
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (::getpeername(control_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      throw RemoteError(std::string("FTP: getpeername: ") + std::strerror(errno));
    }
    const auto port = static_cast<std::uint16_t>(v[4] * 256 + v[5]);
    // Address and family stay those of the control connection; just the port is replaced, in the
    // field that belongs to the family.
    if (peer.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(port);
    }
    // Connected before the command goes out, because a server may hold back its 150 until the data
    // connection stands.
    UniqueFd data = connect_address_within(clock_, &peer, peer_len, login_.connect_timeout_s, "FTP");
    const FtpReply started = command(line);
    // 125 and 150 announce the transfer. With any other reply, such as 550, no data follows and
    // the connection closes on return.
    if (started.code != 125 && started.code != 150) {
      return started;
    }
    body(data.get(), Deadline(clock_, timeout_s_));
    // Must come before the final reply is read: for an upload, closing is what marks the end of
    // the file, and the server would otherwise wait for more while this side waits for its 226.
    data.reset();
    return read_reply();
  }

  // Held by reference, so the clock must outlive the session.
  Clock& clock_;
  RemoteLogin login_;
  UniqueFd control_;
  // Bytes received on the control connection but not yet returned as lines.
  std::string buffer_;
  double timeout_s_ = 20.0;
};

}  // namespace

// The constructor does the whole login, so a failed one throws here and leaves no session behind.
std::unique_ptr<FtpSession> LinuxFtpClient::connect(const RemoteLogin& login) {
  return std::make_unique<LinuxFtpSession>(clock_, login);
}

}  // namespace damvex
