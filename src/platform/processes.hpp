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

// Thrown by a fake process end so that a test can watch a thread or a function end the process.
// Catch-alls pass it on (see `rethrow_if_process_ended`); it is not a std::exception on purpose.
struct ProcessEnded {
  int exit_code;
};

// Inside a `catch (...)`: re-throws when the exception being handled is `ProcessEnded`.
void rethrow_if_process_ended();

// Child processes and the process itself.
class Processes {
 public:
  virtual ~Processes() = default;

  // The absolute path of a program found in the search path, or none.
  virtual std::optional<std::string> find_in_path(const std::string& name) = 0;
  // Starts the program, feeds stdin, collects both outputs and waits for its end or the time-out;
  // on a time-out the child's whole process group is killed.
  virtual ProcessOutcome run(const ProcessSpec& spec) = 0;
  // Ends the process at once with the exit code; nothing else runs.
  [[noreturn]] virtual void exit(int code) = 0;
};

}  // namespace damvex
