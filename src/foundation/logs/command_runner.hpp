#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace damvex {

// (standard output, standard error, return code) of a command. `out` and `err` stand for the
// streams (the C names are macros). rc 124: the time-out ran out ("TIMEOUT after <t>s");
// rc 125: the command could not be run or the runner failed ("EXCEPTION: <text>").
struct CommandResult {
  std::string out;
  std::string err;
  int rc = 0;

  bool operator==(const CommandResult&) const = default;
};

inline constexpr int rc_timeout = 124;
inline constexpr int rc_runner_failure = 125;

struct RunOptions {
  // Unset or no: the child inherits the environment, unless the program is a system tool.
  std::optional<bool> clean_env;
  // Unset: no time-out.
  std::optional<double> timeout_s;
  std::optional<std::string> stdin_text;
  // Started in a session of its own with its output discarded and not waited for, so that it
  // outlives the process; the result is only whether it started (the time-out and the input do
  // not apply).
  bool detached = false;
  // Variables left out of the child's environment (names).
  std::vector<std::string> remove_env;
};

// System tools that always run in a cleaned environment.
extern const std::set<std::string, std::less<>> SYSTEMTOOLS_CLEAN_ENV;

// The one way to start a program. `command` is a list of words, never a shell line. Never throws.
CommandResult run_cmd(const std::vector<std::string>& command, const RunOptions& options = {});

// The process's own environment, "NAME=value" each.
std::vector<std::string> process_environment();

// Removes the loader's variables from the process's own environment, so that no child inherits
// them. Called at start-up before any thread exists.
void drop_bundler_env_for_children();

// Runs a fixed command text (split like a POSIX shell splits words, without a shell) and ignores
// the result. Callers pass fixed texts only.
void os_run_silent(std::string_view command_text);
void os_run_silent(const std::vector<std::string>& command);

// The words of a command text by POSIX shell quoting rules (no expansions).
std::vector<std::string> split_shell_words(std::string_view text);

// "5" for whole values, the shortest text otherwise ("2.5"), as in "TIMEOUT after 5s".
std::string seconds_text(double seconds);

}  // namespace damvex
