#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/processes.hpp"

namespace damvex {

class FakeClock;
class FakeFileSystem;

// The scripted command runner: records every call and answers it from a script.
//  - Scripted programs answer with their reply; the newest matching rule wins.
//  - `rm`, `mv`, `cp`, `ln`, `mkdir`, `chmod` and `stat` run for real (without any `sudo -n`)
//    when every path operand lies below the root; `chown` and `chgrp` answer 0 without running.
//    While the file system `fs` is full, `cp` of a non-empty file fails as on a full card: its
//    target is left empty and the exit code is 1.
//  - Anything else goes to the unscripted handler (tests make that a test failure) and fails to
//    start.
//  - A detached call is answered by its rule like any other, but nothing waits for it: only a
//    start failure reaches the caller, and virtual time does not move.
// Program look-up goes through it too: every program is "installed" as /usr/bin/<name> unless the
// test marks it missing.
// Spawned programs are recorded with a pid of their own (from 5001 on) and run until the test
// ends them (`end_spawned`); `wait_spawned` waits in the clock until then.
// The process itself: its id (4242), user ids (root) and terminals (none) are set by the test;
// `exec` records the image and then ends like `exit`; stop signals come from `send_stop_signal`.
class FakeProcesses final : public Processes {
 public:
  struct Call {
    std::vector<std::string> argv;  // as the runner built it, "sudo" "-n" included
    std::vector<std::string> env;
    std::optional<std::string> stdin_data;
    std::optional<double> timeout_s;
    bool detached = false;  // started to outlive the process, not waited for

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

  FakeProcesses(std::string root, FakeClock* clock, const FakeFileSystem* fs = nullptr);

  std::optional<std::string> find_in_path(const std::string& name) override;
  ProcessOutcome run(const ProcessSpec& spec) override;
  SpawnOutcome spawn(const SpawnSpec& spec) override;
  std::optional<int> wait_spawned(int pid) override;
  [[noreturn]] void exit(int code) override;
  // Records the image and throws `ProcessEnded` with code 0, unless `fail_exec` set a reason.
  std::string exec(const std::string& path, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env) override;
  int own_pid() override;
  unsigned effective_user_id() override;
  unsigned real_user_id() override;
  bool is_terminal(int fd) override;
  void block_stop_signals() override;
  std::optional<int> wait_stop_signal() override;

  struct Exec {
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> env;

    std::optional<std::string> env_value(const std::string& name) const;
  };
  std::vector<Exec> execs() const;
  // none: exec succeeds (ends the process)
  void fail_exec(std::optional<std::string> reason);

  struct Spawned {
    int pid = -1;
    SpawnSpec spec;
    std::optional<int> exit_code;  // set by `end_spawned`
    bool reaped = false;           // `wait_spawned` has taken its end

    std::optional<std::string> env_value(const std::string& name) const;
  };
  std::vector<Spawned> spawns() const;
  // The spawned program `pid` ends with `code` (minus a signal number for a signal).
  void end_spawned(int pid, int code);
  // none: spawns start
  void fail_spawn(std::optional<std::string> reason);

  void set_own_pid(int pid);
  void set_user_ids(unsigned effective, unsigned real);
  void set_terminal(int fd, bool terminal = true);
  bool stop_signals_blocked() const;
  // Queues a signal for `wait_stop_signal`.
  void send_stop_signal(int sig);
  // After the queued signals, `wait_stop_signal` answers none: lets a test end the signal thread.
  void close_stop_signals();

  // Every call of `program` (base name) gets `reply`.
  void on(const std::string& program, Reply reply);
  // Calls of `program` whose arguments begin with `args_prefix` get `reply`.
  void on(const std::string& program, std::vector<std::string> args_prefix, Reply reply);
  // A rule over any call; the first rule (newest first) that answers wins.
  void on_call(Rule rule);
  void set_missing(const std::string& program, bool missing = true);
  void set_unscripted_handler(std::function<void(const Call&)> handler);

  // The file tools run inside this process (the forms the file helpers use, with the tools' exit
  // codes) instead of as programs: fuzz targets need thousands of reads a second.
  void set_file_tools_in_process(bool in_process = true);

  std::vector<Call> calls() const;
  std::vector<Call> calls_of(const std::string& program) const;
  void clear_calls();
  // Exit codes passed to `exit`, in order.
  std::vector<int> exits() const;

 private:
  void notify_stop_signal_waiters();
  ProcessOutcome run_file_tool(const Call& call);
  ProcessOutcome copy_without_space(const std::string& source, const std::string& target);

  std::string root_;
  std::atomic<bool> file_tools_in_process_{false};
  FakeClock* clock_;
  const FakeFileSystem* fs_;
  mutable std::mutex mutex_;
  // Shared, so that a rule with its own state (a call counter) keeps it from call to call.
  std::vector<std::shared_ptr<Rule>> rules_;
  std::set<std::string> missing_;
  std::vector<Call> calls_;
  std::vector<int> exits_;
  std::function<void(const Call&)> unscripted_;
  std::vector<Exec> execs_;
  std::optional<std::string> exec_failure_;
  std::vector<Spawned> spawns_;
  std::optional<std::string> spawn_failure_;
  int next_spawn_pid_ = 5001;
  std::condition_variable spawn_ended_;
  int own_pid_ = 4242;
  unsigned effective_uid_ = 0;
  unsigned real_uid_ = 0;
  std::set<int> terminals_;
  bool stop_signals_blocked_ = false;
  std::condition_variable stop_signal_arrived_;
  std::deque<int> stop_signals_;
  bool stop_signals_closed_ = false;
};

}  // namespace damvex
