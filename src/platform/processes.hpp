#pragma once

#include <optional>
#include <string>
#include <vector>

namespace damvex {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the path that is executed
  std::vector<std::string> env;   // "NAME=value", the child's whole environment
  std::optional<std::string> stdin_data;
  std::optional<double> timeout_s;  // none: wait as long as it takes
  // A session of its own, standard streams on /dev/null, not waited for: the outcome tells only
  // whether the program started.
  bool detached = false;
};

struct ProcessOutcome {
  std::string out;
  std::string err;
  int exit_code = 0;  // the exit status, or minus the number of the signal that ended it
  bool timed_out = false;
  // Set when the program could not be started or the runner itself failed; `out`, `err` and
  // `exit_code` then mean nothing.
  std::optional<std::string> failure;
};

// A program started without waiting for it: `path` runs with exactly `argv` (a fixed list: the
// caller never builds it from outside input) and exactly the environment `env`; `stdin_data` is
// all its standard input. Its end is taken by `wait_spawned`.
struct SpawnSpec {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string stdin_data;
};

struct SpawnOutcome {
  int pid = -1;
  std::optional<std::string> failure;  // set: it did not start, with the reason
};

// Thrown by a fake process end so that a test can watch a thread or a function end the process.
// Catch-alls pass it on (see `rethrow_if_process_ended`); it is not a std::exception on purpose.
struct ProcessEnded {
  int exit_code;
};

// Inside a `catch (...)`: re-throws when the exception being handled is `ProcessEnded`.
void rethrow_if_process_ended();

// Runs `body` for a step whose failure the caller can do without: a failure is dropped, the end
// of the process passes on. Whether `body` ran through.
template <class Body>
bool run_guarded(Body&& body) {
  try {
    body();
    return true;
  } catch (...) {
    rethrow_if_process_ended();
    return false;
  }
}

// Child processes and the process itself.
class Processes {
 public:
  virtual ~Processes() = default;

  // The absolute path of a program found in the search path, or none.
  virtual std::optional<std::string> find_in_path(const std::string& name) = 0;
  // Starts the program, feeds stdin, collects both outputs and waits for its end or the time-out;
  // on a time-out the child's whole process group is killed.
  virtual ProcessOutcome run(const ProcessSpec& spec) = 0;
  // Starts the program and returns at once with its id; its standard output and error are this
  // process's own. The input lies whole in the pipe before the program starts, so that no writer
  // waits on a child that does not read; an input larger than the pipe takes is a start failure.
  virtual SpawnOutcome spawn(const SpawnSpec& spec) = 0;
  // Waits until the spawned program `pid` has ended and reaps it: its exit status, or minus the
  // number of the signal that ended it; none when `pid` is no spawned child of this process (or
  // was reaped already). One caller waits for each pid.
  virtual std::optional<int> wait_spawned(int pid) = 0;

  // Ends the process at once with the exit code; nothing else runs.
  [[noreturn]] virtual void exit(int code) = 0;

  // Replaces the process image: `path` runs with `argv` and exactly the environment `env`, under
  // the signal mask the process had before `block_stop_signals`. Returns only when that fails,
  // with the reason.
  [[nodiscard]] virtual std::string exec(const std::string& path, const std::vector<std::string>& argv,
                                         const std::vector<std::string>& env) = 0;

  // The process's own id.
  virtual int own_pid() = 0;
  virtual unsigned effective_user_id() = 0;
  virtual unsigned real_user_id() = 0;
  // The descriptor (0 standard input, 1 standard output) is a terminal.
  virtual bool is_terminal(int fd) = 0;

  // Blocks SIGTERM and SIGINT in the calling thread; every thread started after it inherits the
  // mask, so only `wait_stop_signal` ever takes them. Called before any thread exists.
  virtual void block_stop_signals() = 0;
  // Waits for the next SIGTERM or SIGINT and returns its number; none once no signal can come any
  // more (only a fake closes its source).
  virtual std::optional<int> wait_stop_signal() = 0;
};

}  // namespace damvex
