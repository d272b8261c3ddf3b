#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/processes.hpp"

namespace damvex {

class FakeClock;

// The scripted command runner: records every call and answers it from a script.
//  - Scripted programs answer with their reply; the newest matching rule wins.
//  - `rm`, `mv`, `cp`, `ln`, `mkdir`, `chmod` and `stat` run for real (without any `sudo -n`)
//    when every path operand lies below the root; `chown` and `chgrp` answer 0 without running.
//  - Anything else goes to the unscripted handler (tests make that a test failure) and fails to
//    start.
// Program look-up goes through it too: every program is "installed" as /usr/bin/<name> unless the
// test marks it missing.
class FakeProcesses final : public Processes {
 public:
  struct Call {
    std::vector<std::string> argv;  // as the runner built it, "sudo" "-n" included
    std::vector<std::string> env;
    std::optional<std::string> stdin_data;
    std::optional<double> timeout_s;

    // The words from the program on, without a leading "sudo -n".
    std::vector<std::string> command() const;
    // The base name of the program ("hostnamectl").
    std::string program() const;
    // The arguments after the program.
    std::vector<std::string> args() const;
    bool via_sudo() const;
    std::optional<std::string> env_value(const std::string& name) const;
    // The command as one line of words, for messages.
    std::string text() const;
  };

  struct Reply {
    std::string out;
    std::string err;
    int rc = 0;
    // Virtual seconds the command takes (advances the fake clock); longer than the caller's
    // time-out gives a time-out.
    double takes_s = 0.0;
    // Set: the program cannot be started (rc 125 from run_cmd), with this reason.
    std::optional<std::string> start_failure;
  };

  using Rule = std::function<std::optional<Reply>(const Call&)>;

  FakeProcesses(std::string root, FakeClock* clock);

  std::optional<std::string> find_in_path(const std::string& name) override;
  ProcessOutcome run(const ProcessSpec& spec) override;
  [[noreturn]] void exit(int code) override;

  // Every call of `program` (base name) gets `reply`.
  void on(const std::string& program, Reply reply);
  // Calls of `program` whose arguments begin with `args_prefix` get `reply`.
  void on(const std::string& program, std::vector<std::string> args_prefix, Reply reply);
  // A rule over any call; the first rule (newest first) that answers wins.
  void on_call(Rule rule);
  void set_missing(const std::string& program, bool missing = true);
  void set_unscripted_handler(std::function<void(const Call&)> handler);

  std::vector<Call> calls() const;
  std::vector<Call> calls_of(const std::string& program) const;
  void clear_calls();
  // Exit codes passed to `exit`, in order.
  std::vector<int> exits() const;

 private:
  ProcessOutcome run_file_tool(const Call& call);

  std::string root_;
  FakeClock* clock_;
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::set<std::string> missing_;
  std::vector<Call> calls_;
  std::vector<int> exits_;
  std::function<void(const Call&)> unscripted_;
};

}  // namespace damvex
