/*
 * Answers commands from test scripts or, for simple file tools, by really running them below a
 * temporary root. A call to run is recorded first, then passes the missing check, the rules from
 * newest to oldest, and last the file and owner tools; whatever is still unanswered reaches the
 * unscripted handler. One mutex guards the scripts, records and process state, and it is released
 * before a rule, a handler or a tool runs. Waits for spawned programs and stop signals go through
 * the fake clock when there is one, and so must the wake-ups that end them.
 */
#include "platform/fake/fake_processes.hpp"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_filesystem.hpp"
#include "platform/fake/fake_records.hpp"
#include "platform/linux/linux_processes.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

namespace {
// Passed by run to keep_recent, which cuts at an eighth above it: with 1126 calls held the oldest
// 126 go, and the new call makes 1001.
constexpr std::size_t kept_calls = 1000;
}  // namespace

namespace {

// Programs that run_file_tool executes when no rule has answered; a scripted rule for one of these
// names still wins.
const std::set<std::string> real_file_tools = {"rm", "mv", "cp", "ln", "mkdir", "chmod", "stat"};
const std::set<std::string> owner_tools = {"chown", "chgrp"};

// foundation's `base_name` lies above the platform; this one gives the same for every word.
std::string base_name(const std::string& word) {
  // "/usr/bin/rm" gives "rm"; a word without a slash is returned as it is.
  auto pos = word.rfind('/');
  return pos == std::string::npos ? word : word.substr(pos + 1);
}

// Leaves `failure` unset, so run takes the result as a program that ran, even with a nonzero code,
// and does not call the unscripted handler.
ProcessOutcome tool_outcome(int rc, std::string out = {}, std::string err = {}) {
  ProcessOutcome outcome;
  outcome.exit_code = rc;
  outcome.out = std::move(out);
  outcome.err = std::move(err);
  return outcome;
}

// The file tools' forms that the file helpers use, done with std::filesystem; none for a form
// it does not know, which then runs as the real program.
std::optional<ProcessOutcome> file_tool_in_process(const std::string& program, const std::vector<std::string>& flags,
                                                   const std::vector<std::string>& operands) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Captures `ec` by reference, so the message describes the error at the time of the call;
  // "failed" covers a step that reported no error code.
  const auto fail = [&](const std::string& path) {
    return tool_outcome(1, {}, program + ": " + path + ": " + (ec ? ec.message() : "failed"));
  };
  const auto has = [&](std::string_view flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  };
  if (program == "rm") {
    const bool recursive = has("-rf") || has("-r") || has("-fr");
    const bool force = has("-f") || has("-rf") || has("-fr");
    for (const auto& op : operands) {
      // Looks at the link itself and not at its target, so a dangling link counts as present and
      // gets removed.
      const auto st = fs::symlink_status(op, ec);
      if (st.type() == fs::file_type::not_found) {
        if (!force) {
          return fail(op);
        }
        // With force a missing operand is no error, and the remaining operands are still handled.
        continue;
      }
      if (st.type() == fs::file_type::directory && !recursive) {
        return tool_outcome(1, {}, "rm: " + op + ": Is a directory");
      }
      // The two calls report trouble differently: remove_all returns the largest uintmax_t on an
      // error, while remove returns false.
      if (recursive ? fs::remove_all(op, ec) == static_cast<std::uintmax_t>(-1) : !fs::remove(op, ec)) {
        return fail(op);
      }
    }
    return tool_outcome(0);
  }
  if (program == "mkdir" && has("-p") && operands.size() == 1) {
    // The bool result is no use here, since it is false for a directory that already exists, which
    // `mkdir -p` accepts; the check afterwards decides instead.
    fs::create_directories(operands[0], ec);
    return ec || !fs::is_directory(operands[0]) ? fail(operands[0]) : tool_outcome(0);
  }
  if ((program == "mv" || program == "cp") && operands.size() == 2) {
    fs::path target = operands[1];
    // A directory as target means "into it": moving /r/a.txt to /r/d ends at /r/d/a.txt.
    if (fs::is_directory(target, ec)) {
      target /= fs::path(operands[0]).filename();
    }
    if (program == "mv") {
      fs::rename(operands[0], target, ec);
    } else if (fs::is_directory(operands[0], ec)) {
      return tool_outcome(1, {}, "cp: -r not specified; omitting directory " + operands[0]);
    } else {
      fs::copy_file(operands[0], target, fs::copy_options::overwrite_existing, ec);
    }
    return ec ? fail(operands[0]) : tool_outcome(0);
  }
  // The first operand is the text of the link and the second the link to create, which is why a
  // failure names the second. A combined flag such as "-sf" does not match "-s" and is left to the
  // real program.
  if (program == "ln" && has("-s") && operands.size() == 2) {
    fs::create_symlink(operands[0], operands[1], ec);
    return ec ? fail(operands[1]) : tool_outcome(0);
  }
  if (program == "chmod" && operands.size() == 2) {
    const std::string& mode = operands[0];
    const std::string& path = operands[1];
    // Two kinds of mode are handled: "+x" adds the three execute bits to those present, and up to
    // four octal digits replace the mode, so "755" read in base 8 becomes rwxr-xr-x. Another form,
    // such as "u+x", returns none and runs as the real program.
    if (mode == "+x") {
      fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add, ec);
    } else if (!mode.empty() && mode.size() <= 4 && mode.find_first_not_of("01234567") == std::string::npos) {
      fs::permissions(path, static_cast<fs::perms>(std::stoul(mode, nullptr, 8)), fs::perm_options::replace, ec);
    } else {
      return std::nullopt;
    }
    return ec ? fail(path) : tool_outcome(0);
  }
  // The flags must match exactly; run_file_tool files the format word after "-c" under the flags,
  // so "%a" arrives here as the second flag. A file with mode rw-r--r-- prints "644" and a
  // newline.
  if (program == "stat" && flags == std::vector<std::string>{"-c", "%a"} && operands.size() == 1) {
    const auto st = fs::status(operands[0], ec);
    if (ec) {
      return fail(operands[0]);
    }
    return tool_outcome(0, fmt::format("{:o}\n", static_cast<unsigned>(st.permissions() & fs::perms::mask)));
  }
  return std::nullopt;
}

// Created at first use and never deleted, so it stays usable while other static objects are
// destroyed at exit.
LinuxProcesses& real_runner() {
  static LinuxProcesses* runner = new LinuxProcesses();
  return *runner;
}

}  // namespace

// Strips the exact pair "sudo" "-n" and nothing else: "sudo -n systemctl restart x" gives
// "systemctl restart x", while "sudo -u bob ls" stays whole and counts as the program "sudo". The
// result is empty when nothing follows the pair, so callers must check before taking its first
// word.
std::vector<std::string> FakeProcesses::Call::command() const {
  if (argv.size() >= 2 && base_name(argv[0]) == "sudo" && argv[1] == "-n") {
    return {argv.begin() + 2, argv.end()};
  }
  return argv;
}

std::string FakeProcesses::Call::program() const {
  auto cmd = command();
  return cmd.empty() ? std::string() : base_name(cmd.front());
}

std::vector<std::string> FakeProcesses::Call::args() const {
  auto cmd = command();
  if (cmd.empty()) {
    return {};
  }
  return {cmd.begin() + 1, cmd.end()};
}

bool FakeProcesses::Call::via_sudo() const {
  return argv.size() >= 2 && base_name(argv[0]) == "sudo" && argv[1] == "-n";
}

std::optional<std::string> FakeProcesses::Call::env_value(const std::string& name) const {
  // The "=" belongs to the prefix, so looking for "PATH" does not hit "PATHS=x". The first match
  // wins, and "PATH=" gives an empty string, not none.
  const std::string prefix = name + "=";
  for (const auto& e : env) {
    if (e.starts_with(prefix)) {
      return e.substr(prefix.size());
    }
  }
  return std::nullopt;
}

// Words are joined by blanks without quoting, so the line suits messages but cannot be split back
// into argv.
std::string FakeProcesses::Call::text() const {
  std::string out;
  for (const auto& w : argv) {
    if (!out.empty()) {
      out += ' ';
    }
    out += w;
  }
  return out;
}

// Both pointers are kept without ownership and must outlive this object. A null clock means that
// waits use the plain condition variables and replies take no virtual time.
FakeProcesses::FakeProcesses(std::string root, FakeClock* clock, const FakeFileSystem* fs)
    : root_(std::move(root)), clock_(clock), fs_(fs) {}

std::optional<std::string> FakeProcesses::find_in_path(const std::string& name) {
  // Only bare names are looked up; a name with a slash is none, whether or not such a file exists.
  if (name.empty() || name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  if (missing_.count(name) != 0) {
    return std::nullopt;
  }
  return "/usr/bin/" + name;
}

void FakeProcesses::on(const std::string& program, Reply reply) { on(program, {}, std::move(reply)); }

void FakeProcesses::on(const std::string& program, std::vector<std::string> args_prefix, Reply reply) {
  // Both forms of `on` become an ordinary rule here, so they share one order with those from
  // on_call. An empty prefix matches whatever the arguments are.
  on_call([program, args_prefix = std::move(args_prefix), reply = std::move(reply)](const Call& c) -> std::optional<Reply> {
    if (c.program() != program) {
      return std::nullopt;
    }
    auto args = c.args();
    // The size test must come first, as std::equal would otherwise read past the end of shorter
    // arguments. The prefix {"restart"} matches "systemctl restart x" but not "systemctl stop x".
    if (args.size() < args_prefix.size() || !std::equal(args_prefix.begin(), args_prefix.end(), args.begin())) {
      return std::nullopt;
    }
    return reply;
  });
}

void FakeProcesses::on_call(Rule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::make_shared<Rule>(std::move(rule)));
}

void FakeProcesses::set_missing(const std::string& program, bool missing) {
  std::lock_guard lock(mutex_);
  if (missing) {
    missing_.insert(program);
  } else {
    missing_.erase(program);
  }
}

void FakeProcesses::set_unscripted_handler(std::function<void(const Call&)> handler) {
  std::lock_guard lock(mutex_);
  unscripted_ = std::move(handler);
}

// Needs no lock because the flag is atomic; run_file_tool reads it without the mutex.
void FakeProcesses::set_file_tools_in_process(bool in_process) { file_tools_in_process_ = in_process; }

std::vector<FakeProcesses::Call> FakeProcesses::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeProcesses::Call> FakeProcesses::calls_of(const std::string& program) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.program() == program) {
      out.push_back(c);
    }
  }
  return out;
}

void FakeProcesses::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<int> FakeProcesses::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

// Records the code and then leaves by exception, which stands in for the end of the process: the
// caller's stack unwinds up to whoever catches ProcessEnded.
void FakeProcesses::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    keep_recent(exits_);
    exits_.push_back(code);
  }
  throw ProcessEnded{code};
}

std::string FakeProcesses::exec(const std::string& path, const std::vector<std::string>& argv,
                                const std::vector<std::string>& env) {
  {
    std::lock_guard lock(mutex_);
    keep_recent(execs_);
    // Recorded before the failure check, so execs() also shows attempts that fail_exec made fail.
    execs_.push_back(Exec{path, argv, env});
    if (exec_failure_) {
      return *exec_failure_;
    }
  }
  throw ProcessEnded{0};
}

std::optional<std::string> FakeProcesses::Exec::env_value(const std::string& name) const {
  const std::string prefix = name + "=";
  for (const auto& e : env) {
    if (e.starts_with(prefix)) {
      return e.substr(prefix.size());
    }
  }
  return std::nullopt;
}

std::vector<FakeProcesses::Exec> FakeProcesses::execs() const {
  std::lock_guard lock(mutex_);
  return execs_;
}

void FakeProcesses::fail_exec(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  exec_failure_ = std::move(reason);
}

SpawnOutcome FakeProcesses::spawn(const SpawnSpec& spec) {
  std::lock_guard lock(mutex_);
  SpawnOutcome outcome;
  // A refused start uses up no pid and leaves no record: after one failure the next good start
  // still gets the pid it would have had.
  if (spec.argv.empty() || spec.path.empty()) {
    outcome.failure = "leerer Befehl";
  } else if (spawn_failure_) {
    outcome.failure = *spawn_failure_;
  } else {
    outcome.pid = next_spawn_pid_++;
    keep_recent(spawns_);
    spawns_.push_back(Spawned{outcome.pid, spec, std::nullopt, false});
  }
  return outcome;
}

std::optional<int> FakeProcesses::wait_spawned(int pid) {
  std::unique_lock lock(mutex_);
  // Must be called with the mutex held, and the pointer it returns is good only until the lock is
  // released: another thread's spawn may then move or trim the vector.
  const auto find = [&]() -> Spawned* {
    for (Spawned& s : spawns_) {
      if (s.pid == pid) {
        return &s;
      }
    }
    return nullptr;
  };
  // An unknown pid and one whose end was already taken both answer none at once, without waiting.
  if (Spawned* s = find(); s == nullptr || s->reaped) {
    return std::nullopt;
  }
  // A wait in the clock: the waiting thread holds no virtual time up while the program runs. The
  // record may go while it waits, once thousands of later starts push it out: the start is then
  // as unknown as one never made.
  Spawned* s = find();
  while (s != nullptr && !s->exit_code) {
    if (clock_ != nullptr) {
      clock_->wait_for(spawn_ended_, lock, Clock::forever);
    } else {
      spawn_ended_.wait(lock);
    }
    // The wait gave up the mutex, so the old pointer may dangle; the record is looked up anew
    // after each wake-up, which also covers wake-ups meant for another pid.
    s = find();
  }
  if (s == nullptr) {
    return std::nullopt;
  }
  // Marks the end as taken, so a later wait for the same pid gets none, but the record stays
  // visible in spawns().
  s->reaped = true;
  return s->exit_code;
}

// The first code given to a pid stays; a second call or an unknown pid changes nothing. The code
// is stored under the mutex before the wake-up, so a waiter that wakes finds it. All waiters share
// one condition variable, hence notify_all.
void FakeProcesses::end_spawned(int pid, int code) {
  {
    std::lock_guard lock(mutex_);
    for (Spawned& s : spawns_) {
      if (s.pid == pid && !s.exit_code) {
        s.exit_code = code;
      }
    }
  }
  if (clock_ != nullptr) {
    clock_->notify_all(spawn_ended_);
  } else {
    spawn_ended_.notify_all();
  }
}

std::vector<FakeProcesses::Spawned> FakeProcesses::spawns() const {
  std::lock_guard lock(mutex_);
  return spawns_;
}

void FakeProcesses::fail_spawn(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  spawn_failure_ = std::move(reason);
}

std::optional<std::string> FakeProcesses::Spawned::env_value(const std::string& name) const {
  // Builds a temporary Exec to reuse its look-up, so both kinds of record treat the environment
  // alike.
  return Exec{spec.path, spec.argv, spec.env}.env_value(name);
}

int FakeProcesses::own_pid() {
  std::lock_guard lock(mutex_);
  return own_pid_;
}

unsigned FakeProcesses::effective_user_id() {
  std::lock_guard lock(mutex_);
  return effective_uid_;
}

unsigned FakeProcesses::real_user_id() {
  std::lock_guard lock(mutex_);
  return real_uid_;
}

bool FakeProcesses::is_terminal(int fd) {
  std::lock_guard lock(mutex_);
  return terminals_.count(fd) != 0;
}

void FakeProcesses::set_own_pid(int pid) {
  std::lock_guard lock(mutex_);
  own_pid_ = pid;
}

void FakeProcesses::set_user_ids(unsigned effective, unsigned real) {
  std::lock_guard lock(mutex_);
  effective_uid_ = effective;
  real_uid_ = real;
}

void FakeProcesses::set_terminal(int fd, bool terminal) {
  std::lock_guard lock(mutex_);
  if (terminal) {
    terminals_.insert(fd);
  } else {
    terminals_.erase(fd);
  }
}

void FakeProcesses::block_stop_signals() {
  std::lock_guard lock(mutex_);
  stop_signals_blocked_ = true;
}

bool FakeProcesses::stop_signals_blocked() const {
  std::lock_guard lock(mutex_);
  return stop_signals_blocked_;
}

// Closing does not discard what is queued: after send_stop_signal(15) and close_stop_signals, the
// first wait returns 15 and the next returns none.
std::optional<int> FakeProcesses::wait_stop_signal() {
  std::unique_lock lock(mutex_);
  // A wait in the clock, so that a signal thread waiting here holds no virtual time up.
  while (stop_signals_.empty() && !stop_signals_closed_) {
    if (clock_ != nullptr) {
      clock_->wait_for(stop_signal_arrived_, lock, Clock::forever);
    } else {
      stop_signal_arrived_.wait(lock);
    }
  }
  // The loop ends with an empty queue only after close_stop_signals, so none means that no signal
  // is left to wait for.
  if (stop_signals_.empty()) {
    return std::nullopt;
  }
  const int sig = stop_signals_.front();
  stop_signals_.pop_front();
  return sig;
}

// Both callers release the mutex first. The wake-up takes the same route as the wait, through the
// clock if there is one.
void FakeProcesses::notify_stop_signal_waiters() {
  if (clock_ != nullptr) {
    clock_->notify_all(stop_signal_arrived_);
  } else {
    stop_signal_arrived_.notify_all();
  }
}

void FakeProcesses::send_stop_signal(int sig) {
  {
    std::lock_guard lock(mutex_);
    stop_signals_.push_back(sig);
  }
  notify_stop_signal_waiters();
}

void FakeProcesses::close_stop_signals() {
  {
    std::lock_guard lock(mutex_);
    stop_signals_closed_ = true;
  }
  notify_stop_signal_waiters();
}

ProcessOutcome FakeProcesses::copy_without_space(const std::string& source, const std::string& target) {
  std::filesystem::path to(target);
  std::error_code ec;
  // Resolves a directory target as cp does, so the emptied file and the message name the final
  // path, not the directory.
  if (std::filesystem::is_directory(to, ec)) {
    to /= std::filesystem::path(source).filename();
  }
  // cp has created or emptied its target before its first write fails.
  const UniqueFd emptied(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ProcessOutcome full;
  // Sets an exit code and no `failure`, so run returns it as a cp that ran and failed, without
  // calling the unscripted handler.
  full.exit_code = 1;
  full.err = "cp: error writing '" + to.string() + "': No space left on device\n";
  return full;
}

// Splits the arguments into flags and operands, refuses paths outside the root, then tries the
// full-disk case, the in-process version and the real program, in that order. A `failure` in the
// result makes run call the unscripted handler.
ProcessOutcome FakeProcesses::run_file_tool(const Call& call) {
  const std::string program = call.program();
  const auto args = call.args();
  std::vector<std::string> operands;
  std::vector<std::string> flags;
  bool after_dashes = false;
  bool skip_next = false;
  for (const auto& a : args) {
    // The word after stat's "-c" is a format, not a path; as an operand, "%a" would fail the root
    // check.
    if (skip_next) {
      skip_next = false;
      flags.push_back(a);
      continue;
    }
    if (!after_dashes && a == "--") {
      after_dashes = true;
      continue;
    }
    // A lone "-" is too short to be a flag and becomes an operand, as does a word with a dash
    // after "--".
    if (!after_dashes && a.size() > 1 && a[0] == '-') {
      flags.push_back(a);
      if (program == "stat" && (a == "-c" || a == "--format")) {
        skip_next = true;
      }
      continue;
    }
    operands.push_back(a);
  }
  // The trailing slash keeps siblings out: with the root /tmp/r, the path /tmp/rx/a does not
  // match. Normalising first resolves "..", so /tmp/r/../x becomes /tmp/x and is refused; the root
  // itself is refused too.
  const std::string prefix = root_ + "/";
  // chmod's first operand is the mode, so its path check starts at the second.
  const std::size_t first_path = program == "chmod" ? 1 : 0;
  // A call without a path operand is refused as well.
  bool all_inside = operands.size() > first_path;
  for (std::size_t k = first_path; k < operands.size(); ++k) {
    const std::string& op = operands[k];
    const std::string norm = std::filesystem::path(op).lexically_normal().string();
    if (!norm.starts_with(prefix) || norm.size() <= prefix.size()) {
      all_inside = false;
    }
  }
  if (!all_inside) {
    ProcessOutcome refused;
    refused.failure = "Pfad ausserhalb der Test-Wurzel: " + call.text();
    return refused;
  }
  if (program == "cp" && fs_ != nullptr && fs_->no_space() && operands.size() == 2) {
    std::error_code ec;
    // The order matters: file_size sets `ec`, and on an error it returns a huge value that would
    // pass the first test alone. An empty source needs no space and is copied as usual.
    if (std::filesystem::file_size(operands[0], ec) > 0 && !ec) {
      return copy_without_space(operands[0], operands[1]);
    }
  }
  if (file_tools_in_process_) {
    // None means a form that the in-process version does not handle; nothing has been changed
    // then, and the real program takes over.
    if (auto outcome = file_tool_in_process(program, flags, operands)) {
      return *outcome;
    }
  }
  auto tool = real_runner().find_in_path(program);
  if (!tool) {
    ProcessOutcome missing;
    missing.failure = "Werkzeug fehlt: " + program;
    return missing;
  }
  ProcessSpec spec;
  spec.argv.push_back(*tool);
  // The arguments come from args(), so a leading "sudo -n" is gone and the tool runs with the
  // rights of this process.
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // The caller's environment is not passed on; the fixed locale keeps messages and output
  // independent of the machine's language settings.
  spec.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  spec.stdin_data = call.stdin_data;
  spec.timeout_s = 30.0;
  return real_runner().run(spec);
}

ProcessOutcome FakeProcesses::run(const ProcessSpec& spec) {
  Call call{spec.argv, spec.env, spec.stdin_data, spec.timeout_s, spec.detached};
  std::vector<std::shared_ptr<Rule>> rules;
  bool missing;
  {
    std::lock_guard lock(mutex_);
    // The simulator runs for days; keep the recent calls, not all of them.
    keep_recent(calls_, kept_calls);
    calls_.push_back(call);
    // The rules are copied as shared pointers, so they run without the mutex. A rule may therefore
    // call back into this object, for instance calls() or on(), which would deadlock on the
    // non-recursive mutex otherwise.
    rules = rules_;
    missing = missing_.count(call.program()) != 0;
  }
  ProcessOutcome outcome;
  if (call.argv.empty()) {
    outcome.failure = "leerer Befehl";
    return outcome;
  }
  // Missing beats a scripted rule: a program with a reply still fails to start while it is marked
  // missing.
  if (missing) {
    outcome.failure = "No such file or directory: " + call.command().front();
    return outcome;
  }
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    std::optional<Reply> reply = (**it)(call);
    if (!reply) {
      continue;
    }
    // Checked before `detached`, because a failed start is the one thing a detached caller is
    // told.
    if (reply->start_failure) {
      outcome.failure = *reply->start_failure;
      return outcome;
    }
    if (spec.detached) {
      return outcome;
    }
    // A command that takes 5 s under a limit of 3 s moves the clock by 3 s and reports a time-out
    // without output; one that takes exactly 3 s still finishes.
    if (spec.timeout_s && reply->takes_s > *spec.timeout_s) {
      if (clock_ != nullptr) {
        clock_->sleep(*spec.timeout_s);
      }
      outcome.timed_out = true;
      return outcome;
    }
    if (clock_ != nullptr && reply->takes_s > 0) {
      clock_->sleep(reply->takes_s);
    }
    outcome.out = reply->out;
    outcome.err = reply->err;
    outcome.exit_code = reply->rc;
    return outcome;
  }
  const std::string program = call.program();
  if (real_file_tools.count(program) != 0) {
    outcome = run_file_tool(call);
    // A nonzero exit code is a normal answer and goes back to the caller; a refusal or a missing
    // tool goes on to the handler.
    if (!outcome.failure) {
      return outcome;
    }
  } else if (owner_tools.count(program) != 0) {
    return outcome;  // ownership cannot change below a temporary root; the call is recorded
  } else {
    outcome.failure = "nicht geskriptet: " + call.text();
  }
  std::function<void(const Call&)> handler;
  {
    std::lock_guard lock(mutex_);
    // Copied out under the lock and called without it, so the handler may use this object or
    // throw. If it returns, the caller still gets the failure set above.
    handler = unscripted_;
  }
  if (handler) {
    handler(call);
  }
  return outcome;
}

}  // namespace damvex
