#include "platform/linux/linux_processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/errors.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

namespace {

using SteadyClock = std::chrono::steady_clock;

// SIGTERM first, so that a shell or sudo can pass it on; what is still alive after this gets SIGKILL.
constexpr double kill_grace_seconds = 0.5;

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The detached start's child, forked from a threaded process: async-signal-safe calls only. It gets
// what `spawn_child` gives a child.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, int in_fd, int out_fd, int err_fd,
                             int report_fd, long max_fd) {
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
      ::dup2(report_fd, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) {
    int err = errno;
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
  }
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
  {
    for (long fd = 4; fd < max_fd; ++fd) {
      ::close(static_cast<int>(fd));
    }
  }
  ::execve(path, argv, envp);
  int err = errno;
  (void)!::write(3, &err, sizeof err);
  ::_exit(127);
}

// A started child's id, or the error number of a start that failed.
struct Started {
  pid_t pid = -1;
  int error = 0;
};

// Starts `path` in a process group of its own, with an empty signal mask, every signal at its
// default, `in_fd`, `out_fd` and `err_fd` as its standard streams and no other descriptor of this
// process. Through glibc's posix_spawn, whose child runs in this process's memory until its exec
// (clone with CLONE_VM | CLONE_VFORK) instead of copying the page tables of the whole process as
// fork does, so that a start costs the same whatever this process's size. The calling thread
// waits until the child has exec'd: an exec that failed is the result, and glibc has reaped its
// child.
Started spawn_child(const char* path, char* const* argv, char* const* envp, int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  if (const int err = ::posix_spawn_file_actions_init(&actions); err != 0) {
    return {.error = err};
  }
  posix_spawnattr_t attributes;
  if (const int err = ::posix_spawnattr_init(&attributes); err != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return {.error = err};
  }
  sigset_t none;
  sigemptyset(&none);
  // Every bit, not sigfillset: that leaves out the two signals glibc keeps for itself, which
  // posix_spawn then hands to the new program ignored, where fork and exec leave them at their default.
  sigset_t every;
  std::memset(&every, 0xff, sizeof every);
  const int streams[] = {in_fd, out_fd, err_fd};
  int err = 0;
  for (int target = 0; target < 3 && err == 0; ++target) {
    err = ::posix_spawn_file_actions_adddup2(&actions, streams[target], target);
  }
  // Close-on-exec or not: a descriptor this process inherited passes on too unless it is closed.
  if (err == 0) {
    err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  if (err == 0) {
    err = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (err == 0) {
    err = ::posix_spawnattr_setpgroup(&attributes, 0);
  }
  if (err == 0) {
    err = ::posix_spawnattr_setsigmask(&attributes, &none);
  }
  // An ignored signal (SIGPIPE here) would stay ignored across the exec.
  if (err == 0) {
    err = ::posix_spawnattr_setsigdefault(&attributes, &every);
  }
  pid_t pid = -1;
  if (err == 0) {
    err = ::posix_spawn(&pid, path, &actions, &attributes, argv, envp);
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? Started{.pid = pid} : Started{.error = err};
}

// Reaps the child if it has ended; true once it has.
bool try_reap(pid_t pid, int& status) {
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      return true;
    }
    if (r < 0 && errno == EINTR) {
      continue;
    }
    return r < 0;  // ECHILD: nothing left to wait for
  }
}

// Turns readable once the child has ended (a pidfd, Linux 5.3), so that the wait for the end shares
// one poll with the time-out instead of asking again and again. Invalid where the kernel or the
// descriptor limit refuses one; the end is then asked for every `reap_poll_ms`.
// Through syscall(2): Debian 12's <sys/pidfd.h> declares the wrapper without C linkage.
UniqueFd open_child_end(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

constexpr int reap_poll_ms = 10;

// Waits up to `ms` for the child's end (one slice without a pidfd); `try_reap` tells whether it came.
void wait_for_end(const UniqueFd& child_end, int ms) {
  pollfd fd{child_end.get(), POLLIN, 0};
  ::poll(&fd, 1, child_end ? ms : std::min(ms, reap_poll_ms));
}

// Rounded up, so that a wait up to `t` never ends short of it and then turns into a spin.
int milliseconds_until(SteadyClock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

void kill_group(pid_t pid, const UniqueFd& child_end, int& status) {
  ::kill(-pid, SIGTERM);
  const auto grace_end = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                  std::chrono::duration<double>(kill_grace_seconds));
  bool reaped = try_reap(pid, status);
  while (!reaped && SteadyClock::now() < grace_end) {
    wait_for_end(child_end, milliseconds_until(grace_end));
    reaped = try_reap(pid, status);
  }
  // Members of the group that outlived their leader (the command below sudo or a shell) go too.
  ::kill(-pid, SIGKILL);
  while (!reaped) {
    if (::waitpid(pid, &status, 0) == pid || errno != EINTR) {
      reaped = true;
    }
  }
}

// Starts the program in a session of its own, its standard streams on /dev/null, as the child of
// a short-lived intermediate process: nothing waits for it, and no zombie stays behind. Only a
// failed start is reported, through the close-on-exec report pipe.
ProcessOutcome start_failure(std::string why) {
  ProcessOutcome outcome;
  outcome.failure = std::move(why);
  return outcome;
}

// The errno that a failed exec wrote into the close-on-exec report pipe; none when the exec
// succeeded and the pipe closed empty.
std::optional<int> read_exec_errno(int report_fd) {
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_fd, &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof exec_errno)) {
    return std::nullopt;
  }
  return exec_errno;
}

long open_max() { return ::sysconf(_SC_OPEN_MAX) > 0 ? ::sysconf(_SC_OPEN_MAX) : 1024; }

// A list of texts as the NULL-ended array of C strings that exec takes.
class CStringArray {
 public:
  explicit CStringArray(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (auto& t : texts_) {
      pointers_.push_back(t.data());
    }
    pointers_.push_back(nullptr);
  }
  char* const* data() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

ProcessOutcome run_detached(const ProcessSpec& spec) {
  CStringArray argv(spec.argv);
  CStringArray envp(spec.env);
  const long max_fd = open_max();
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  UniqueFd rep_r, rep_w;
  if (!devnull || !make_pipe(rep_r, rep_w)) {
    return start_failure(errno_text(errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    return start_failure(errno_text(errno));
  }
  if (pid == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int err = errno;
      (void)!::write(rep_w.get(), &err, sizeof err);
      ::_exit(127);
    }
    if (grandchild > 0) {
      ::_exit(0);
    }
    exec_child(spec.argv[0].c_str(), argv.data(), envp.data(), devnull.get(), devnull.get(), devnull.get(),
               rep_w.get(), max_fd);
  }
  rep_w.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (const std::optional<int> exec_errno = read_exec_errno(rep_r.get())) {
    return start_failure(errno_text(*exec_errno) + ": " + spec.argv[0]);
  }
  return {};
}

}  // namespace

LinuxProcesses::LinuxProcesses() {
  // A child that stops reading its input must not end this process.
  ::signal(SIGPIPE, SIG_IGN);
}

std::optional<std::string> LinuxProcesses::find_in_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  const char* env_path = std::getenv("PATH");
  std::string path = env_path != nullptr ? env_path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) {
      dir = ".";
    }
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

ProcessOutcome run_attached(const ProcessSpec& spec) {
  ProcessOutcome result;
  if (spec.argv.empty()) {
    result.failure = "leerer Befehl";
    return result;
  }
  CStringArray argv(spec.argv);
  CStringArray envp(spec.env);
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    result.failure = errno_text(errno);
    return result;
  }
  const Started started =
      spawn_child(spec.argv[0].c_str(), argv.data(), envp.data(), in_r.get(), out_w.get(), err_w.get());
  if (started.error != 0) {
    result.failure = errno_text(started.error) + ": " + spec.argv[0];
    return result;
  }
  // The child has exec'd, its group made before: a kill of the group cannot come too early.
  const pid_t pid = started.pid;
  in_r.reset();
  out_w.reset();
  err_w.reset();

  const bool has_deadline = spec.timeout_s.has_value();
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(has_deadline ? *spec.timeout_s : 0.0));
  const std::string& input = spec.stdin_data ? *spec.stdin_data : std::string();
  std::size_t written = 0;
  if (input.empty()) {
    in_w.reset();
  } else {
    set_nonblocking(in_w.get());
  }
  set_nonblocking(out_r.get());
  set_nonblocking(err_r.get());

  // Opened while the child cannot have been reaped, so the descriptor names this child.
  const UniqueFd child_end = open_child_end(pid);
  int status = 0;
  char buf[65536];
  while (true) {
    // Closed outputs do not mean an ended child (it may close them and run on), so the wait for
    // its end is bounded by the time-out like the reads. It is reaped only once they have closed:
    // until then, even ended, it keeps its id, so that the group a time-out kills cannot pass to
    // another process while a grandchild still holds the pipes.
    const bool streams_open = out_r || err_r || in_w;
    if (!streams_open && try_reap(pid, status)) {
      break;
    }
    int wait_ms = streams_open || child_end ? -1 : reap_poll_ms;
    if (has_deadline) {
      const int left = milliseconds_until(deadline);
      if (left <= 0) {
        kill_group(pid, child_end, status);
        result = ProcessOutcome{};
        result.timed_out = true;
        return result;
      }
      wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
    }
    // A negative descriptor is skipped by poll; with none at all, poll is a plain sleep.
    pollfd fds[4];
    int count = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r) {
      idx_out = count;
      fds[count++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r) {
      idx_err = count;
      fds[count++] = {err_r.get(), POLLIN, 0};
    }
    if (in_w) {
      idx_in = count;
      fds[count++] = {in_w.get(), POLLOUT, 0};
    }
    if (!streams_open) {
      fds[count++] = {child_end.get(), POLLIN, 0};
    }
    int pr = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) {
        continue;
      }
      const std::string why = errno_text(errno);
      kill_group(pid, child_end, status);
      result = ProcessOutcome{};
      result.failure = why;
      return result;
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string& sink) {
      if (idx < 0 || fds[idx].revents == 0) {
        return;
      }
      while (true) {
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r > 0) {
          sink.append(buf, static_cast<std::size_t>(r));
          continue;
        }
        if (r < 0 && errno == EINTR) {
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          return;
        }
        fd.reset();  // end of file or a read error
        return;
      }
    };
    drain(idx_out, out_r, result.out);
    drain(idx_err, err_r, result.err);
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      if ((fds[idx_in].revents & (POLLERR | POLLHUP)) != 0) {
        in_w.reset();
      } else {
        ssize_t w = ::write(in_w.get(), input.data() + written, input.size() - written);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          if (written >= input.size()) {
            in_w.reset();
          }
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          in_w.reset();  // the child closed its input; what it did not take is dropped
        }
      }
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -WTERMSIG(status);
  }
  return result;
}

}  // namespace

ProcessOutcome LinuxProcesses::run(const ProcessSpec& spec) {
  return spec.detached && !spec.argv.empty() ? run_detached(spec) : run_attached(spec);
}

namespace {

// Puts the whole input into the pipe, which is made larger where it must be: nothing is left for
// a writer to wait on.
std::optional<std::string> fill_input(const UniqueFd& write_end, const std::string& data) {
  if (data.empty()) {
    return std::nullopt;
  }
  set_nonblocking(write_end.get());
  const int capacity = ::fcntl(write_end.get(), F_GETPIPE_SZ);
  if (capacity >= 0 && data.size() > static_cast<std::size_t>(capacity) &&
      data.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    ::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(data.size()));
  }
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t w = ::write(write_end.get(), data.data() + written, data.size() - written);
    if (w > 0) {
      written += static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return w < 0 && errno != EAGAIN ? errno_text(errno)
                                      : "Eingabe von " + std::to_string(data.size()) + " Bytes passt nicht in die Pipe";
    }
  }
  return std::nullopt;
}

}  // namespace

SpawnOutcome LinuxProcesses::spawn(const SpawnSpec& spec) {
  SpawnOutcome outcome;
  if (spec.argv.empty() || spec.path.empty()) {
    outcome.failure = "leerer Befehl";
    return outcome;
  }
  CStringArray argv(spec.argv);
  CStringArray envp(spec.env);
  UniqueFd in_r, in_w;
  if (!make_pipe(in_r, in_w)) {
    outcome.failure = errno_text(errno);
    return outcome;
  }
  if (std::optional<std::string> why = fill_input(in_w, spec.stdin_data)) {
    outcome.failure = std::move(why);
    return outcome;
  }
  in_w.reset();
  // Its output and error streams stay this process's own.
  const Started started = spawn_child(spec.path.c_str(), argv.data(), envp.data(), in_r.get(), 1, 2);
  if (started.error != 0) {
    outcome.failure = errno_text(started.error) + ": " + spec.path;
    return outcome;
  }
  outcome.pid = static_cast<int>(started.pid);
  return outcome;
}

std::optional<int> LinuxProcesses::wait_spawned(int pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
    if (errno != EINTR) {
      return std::nullopt;
    }
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
}

void LinuxProcesses::exit(int code) { ::_exit(code); }

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

std::string LinuxProcesses::exec(const std::string& path, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env) {
  CStringArray args(argv);
  CStringArray envp(env);

  sigset_t current;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &current);
  const sigset_t target = stop_signals_blocked_ ? mask_before_block_ : current;
  // An ignored disposition survives exec; the new image must get SIGPIPE as any program expects it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &dfl, &old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &target, nullptr);
  ::execve(path.c_str(), args.data(), envp.data());
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &current, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  return errno_text(err) + ": " + path;
}

int LinuxProcesses::own_pid() { return static_cast<int>(::getpid()); }

unsigned LinuxProcesses::effective_user_id() { return static_cast<unsigned>(::geteuid()); }

unsigned LinuxProcesses::real_user_id() { return static_cast<unsigned>(::getuid()); }

bool LinuxProcesses::is_terminal(int fd) { return ::isatty(fd) == 1; }

void LinuxProcesses::block_stop_signals() {
  const sigset_t set = stop_signal_set();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &set, &before);
  if (!stop_signals_blocked_) {
    mask_before_block_ = before;
    stop_signals_blocked_ = true;
  }
}

std::optional<int> LinuxProcesses::wait_stop_signal() {
  const sigset_t set = stop_signal_set();
  while (true) {
    int sig = 0;
    const int r = ::sigwait(&set, &sig);
    if (r == 0) {
      return sig;
    }
    if (r != EINTR) {
      return std::nullopt;
    }
  }
}

}  // namespace damvex
