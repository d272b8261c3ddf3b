/*
 * Runs child programs for tests, all started through one spawn helper. A server counts as up
 * either when it has printed a full line on stdout or when its port accepts a connection,
 * depending on the constructor. Both constructors give up at a deadline, and stop() ends the child
 * on their timeouts as well as in the destructor. Two free functions run a program to its end
 * instead, one collecting its output and exit code, the other throwing unless it exits with 0.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace damvex::testing {

namespace {

// A negative descriptor sends that stream to /dev/null, and stdin comes from there in any case.
// The pipes are close-on-exec, but dup2 clears that flag on the copies, so the child keeps just 0,
// 1 and 2. argv[0] must be a path, as posix_spawn does not search PATH.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd = -1) {
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  }
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, devnull, 0);
  if (stdout_fd < 0) {
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, stderr_fd >= 0 ? stderr_fd : devnull, 2);
  // A server keeps no descriptor of the test process (a death test's status pipe among them).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(devnull);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return pid;
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& argv, double ready_timeout_s) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  out_fd_ = fds[0];
  try {
    pid_ = spawn(argv, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so a child that exits early shows up as end of file
  // below instead of using up the whole timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(ready_timeout_s);
  while (ready_line_.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      // A throwing constructor runs no destructor, so the child and the pipe must be released
      // here.
      stop();
      throw std::runtime_error("server not ready: " + argv.back());
    }
    char buf[256];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      stop();
      throw std::runtime_error("server ended before it was ready: " + argv[1]);
    }
    ready_line_.append(buf, static_cast<std::size_t>(n));
  }
  // Bytes read past the newline are dropped too: "ready 80\nmore" leaves "ready 80".
  ready_line_.erase(ready_line_.find('\n'));
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, ReadyPort ready, double ready_timeout_s) {
  pid_ = spawn(argv, -1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(ready_timeout_s);
  for (;;) {
    // Each attempt takes a new socket, since one whose connect failed cannot be portably reused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(ready.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) {
      ::close(fd);
    }
    if (up) {
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its pid may be reused and must not be signalled later.
      pid_ = -1;
      throw std::runtime_error("server ended before it was ready: " + argv[0]);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("server not ready: " + argv[0]);
    }
    ::usleep(10'000);
  }
}

ServerProcess::~ServerProcess() { stop(); }

// The socket is closed before the number is returned, so nothing reserves the port until the
// caller's server binds it.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Polls every 10 ms after SIGTERM; a child still running after about one second (i == 100) gets
// SIGKILL and up to another second to be reaped. Resetting both members to -1 makes a second call
// do nothing.
void ServerProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      ::usleep(10'000);
      if (i == 100) {
        ::kill(pid_, SIGKILL);
      }
    }
    ::waitpid(pid_, &status, WNOHANG);
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

// Both pipes are drained in one loop, because a child blocked on a full stderr pipe would never
// finish its stdout.
ProgramOutput capture_program(const std::vector<std::string>& argv, double timeout_s) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = -1;
  try {
    pid = spawn(argv, out[1], err[1]);
  } catch (...) {
    for (const int fd : {out[0], out[1], err[0], err[1]}) {
      ::close(fd);
    }
    throw;
  }
  ::close(out[1]);
  ::close(err[1]);
  ProgramOutput result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      // What was read before the timeout is still returned.
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe with no data left may report POLLHUP alone, and read then returns 0.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          // poll skips negative descriptors, so the other stream can go on alone.
          fds[i].fd = -1;
          --open_fds;
        } else {
          texts[i]->append(buf, static_cast<std::size_t>(n));
        }
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) {
      ::close(p.fd);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal, the timeout's SIGKILL included, leaves exit_code at its initial
  // value.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

// Waits without a time limit and discards the program's output; death by a signal counts as
// failure.
void run_program(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv, -1);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : ""));
  }
}

}  // namespace damvex::testing
