#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace damvex::testing {

// One step of the dialogue: the command it waits for (its start; empty for the greeting) and the
// reply it sends. With `data` or `store` the reply opens a transfer on the passive port: `data`
// is sent, or what comes is kept, and `done` follows. A stalling step reads its command and answers
// nothing until the client goes.
struct FtpStep {
  std::string expect;
  std::string reply;
  std::string data;
  bool store = false;
  std::string done;
  bool stall = false;
};

// A socket listening on a free port of 127.0.0.1.
UniqueFd listen_loopback(int& port);

// Plays one control connection from a script on a thread of its own. PASV is answered by itself:
// a data port on 127.0.0.1, announced as 10.255.255.1, where no client may go.
class ScriptedFtpServer {
 public:
  explicit ScriptedFtpServer(std::vector<FtpStep> steps) : steps_(std::move(steps)) {
    listener_ = listen_loopback(port_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedFtpServer() {
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int port() const { return port_; }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::string stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }

 private:
  // Waits for `fd` or the end of the test; false at the end.
  bool ready(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    return ::poll(p, 2, -1) > 0 && (p[1].revents & POLLIN) == 0;
  }
  UniqueFd accept_on(int fd) const { return ready(fd) ? UniqueFd(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) : UniqueFd(); }
  bool read_line(int fd, std::string& buffer, std::string& line) const {
    for (;;) {
      const auto nl = buffer.find("\r\n");
      if (nl != std::string::npos) {
        line = buffer.substr(0, nl);
        buffer.erase(0, nl + 2);
        return true;
      }
      char buf[4096];
      const ssize_t n = ready(fd) ? ::recv(fd, buf, sizeof buf, 0) : 0;
      if (n <= 0) {
        return false;
      }
      buffer.append(buf, static_cast<std::size_t>(n));
    }
  }
  static void send_text(int fd, const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

  void serve() {
    const UniqueFd control = accept_on(listener_.get());
    if (!control) {
      return;
    }
    std::string buffer;
    std::string line;
    UniqueFd passive;
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      const FtpStep& step = steps_[i];
      if (!step.expect.empty()) {
        if (!read_line(control.get(), buffer, line)) {
          return;
        }
        {
          std::lock_guard lock(mutex_);
          commands_.push_back(line);
        }
        if (line == "PASV") {
          int port = 0;
          passive = listen_loopback(port);
          send_text(control.get(), "227 Entering Passive Mode (10,255,255,1," + std::to_string(port / 256) + "," +
                                       std::to_string(port % 256) + ").\r\n");
          --i;
          continue;
        }
        if (!line.starts_with(step.expect)) {
          send_text(control.get(), "503 not in the script\r\n");
          continue;
        }
      }
      if (step.stall) {
        char b;
        while (ready(control.get()) && ::recv(control.get(), &b, 1, 0) > 0) {
        }
        return;
      }
      send_text(control.get(), step.reply);
      if ((!step.data.empty() || step.store) && passive) {
        const UniqueFd data = accept_on(passive.get());
        if (step.store) {
          char buf[4096];
          ssize_t n;
          while (ready(data.get()) && (n = ::recv(data.get(), buf, sizeof buf, 0)) > 0) {
            std::lock_guard lock(mutex_);
            stored_.append(buf, static_cast<std::size_t>(n));
          }
        } else {
          send_text(data.get(), step.data);
        }
        passive.reset();
        send_text(control.get(), step.done);
      }
    }
    // Past the script: QUIT is answered, anything else is kept and refused.
    while (read_line(control.get(), buffer, line)) {
      std::lock_guard lock(mutex_);
      commands_.push_back(line);
      send_text(control.get(), line == "QUIT" ? "221 Bye\r\n" : "500 not in the script\r\n");
    }
  }

  std::vector<FtpStep> steps_;
  UniqueFd listener_;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::string stored_;
  std::thread thread_;
};

}  // namespace damvex::testing
