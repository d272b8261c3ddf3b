#include "platform/linux/linux_processes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace damvex {
namespace {

using namespace std::string_literals;

bool blocked_now(int sig) {
  sigset_t current;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &current);
  return sigismember(&current, sig) == 1;
}

// Puts the thread's signal mask back at the end of a test that blocks the stop signals, so
// that the tests after it in the same process start with the mask they would have alone.
class KeptSignalMask {
 public:
  KeptSignalMask() { ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_); }
  ~KeptSignalMask() { ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr); }
  KeptSignalMask(const KeptSignalMask&) = delete;
  KeptSignalMask& operator=(const KeptSignalMask&) = delete;

 private:
  sigset_t mask_{};
};

bool ignored_now(int sig) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler == SIG_IGN;
}

// A "Sig...:" mask of /proc/<pid>/status as a number.
std::uint64_t status_mask(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::stoull(line.substr(key.size() + 1), nullptr, 16);
    }
  }
  ADD_FAILURE() << key << " missing in " << status;
  return ~0ULL;
}

std::uint64_t bit(int sig) { return 1ULL << (sig - 1); }

ProcessSpec shell(const std::string& script, std::optional<double> timeout_s = std::nullopt) {
  return {.argv = {"/bin/sh", "-c", script}, .env = {"PATH=/usr/bin:/bin"}, .timeout_s = timeout_s};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double run_ms(LinuxProcesses& processes, const ProcessSpec& spec) {
  const auto start = std::chrono::steady_clock::now();
  (void)processes.run(spec);
  return 1000 * seconds_since(start);
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

bool some_process_runs(const std::string& needle) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline;
    try {
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended while its entry was read
    }
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(LinuxProcessesRun, TheExitStatusComesThroughWhicheverWayTheChildEnds) {
  struct Case {
    const char* script;
    int exit_code;
    const char* out;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"printf eins; printf zwei >&2; exit 3", 3, "eins", "zwei"},
      {"printf eins; kill -TERM $$", -SIGTERM, "eins", ""},
      // The outputs close before the end, so the end is waited for on its own.
      {"printf eins; exec >&- 2>&-; sleep 0.05; exit 7", 7, "eins", ""},
      {"exec >&- 2>&-; sleep 0.05; kill -KILL $$", -SIGKILL, "", ""},
  };
  LinuxProcesses processes;
  for (const Case& c : cases) {
    const ProcessOutcome outcome = processes.run(shell(c.script, 10));
    EXPECT_FALSE(outcome.failure) << c.script << ": " << *outcome.failure;
    EXPECT_FALSE(outcome.timed_out) << c.script;
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(outcome.out, c.out) << c.script;
    EXPECT_EQ(outcome.err, c.err) << c.script;
  }
}

TEST(LinuxProcessesRun, AFailedStartIsReportedWithItsReason) {
  LinuxProcesses processes;
  const ProcessOutcome outcome = processes.run({.argv = {"/nonexistent/damvex-x"}});
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(*outcome.failure, "No such file or directory: /nonexistent/damvex-x");
}

// The reasons exec gives, reported for both kinds of start as the runner's callers see them.
TEST(LinuxProcessesRun, EveryReasonExecGivesIsReportedForBothKindsOfStart) {
  const std::string dir = std::filesystem::temp_directory_path() / ("damvex-exec-" + std::to_string(::getpid()));
  std::filesystem::create_directory(dir);
  const std::string unexecutable = dir + "/no-x";
  const std::string no_interpreter = dir + "/no-interpreter";
  std::ofstream(unexecutable) << "#!/bin/sh\nexit 0\n";
  // No "#!" line: only a shell would run it, and no start goes through one.
  std::ofstream(no_interpreter) << "exit 0\n";
  ::chmod(unexecutable.c_str(), 0644);
  ::chmod(no_interpreter.c_str(), 0755);
  struct Case {
    std::string path;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {dir + "/not-there", "No such file or directory: " + dir + "/not-there"},
      {unexecutable, "Permission denied: " + unexecutable},
      {dir, "Permission denied: " + dir},
      {no_interpreter, "Exec format error: " + no_interpreter},
  };
  LinuxProcesses processes;
  for (const Case& c : cases) {
    const ProcessOutcome run = processes.run({.argv = {c.path}, .timeout_s = 10});
    EXPECT_EQ(run.failure, c.failure) << c.path;
    const SpawnOutcome spawned = processes.spawn({.path = c.path, .argv = {"x"}});
    EXPECT_EQ(spawned.failure, c.failure) << c.path;
  }
  // A failed start leaves no child behind to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::filesystem::remove_all(dir);
}

TEST(LinuxProcessesSpawn, TheInputLiesWholeInThePipeAndTheEndIsTakenOnceByPid) {
  LinuxProcesses processes;
  const std::string out = std::filesystem::temp_directory_path() / ("damvex-spawn-" + std::to_string(::getpid()));
  // Larger than a pipe holds by default: nothing may wait for the child to read it.
  const std::string input(200 * 1024, 'x');
  const SpawnOutcome started = processes.spawn({.path = "/bin/sh",
                                                .argv = {"damvex-probe", "-c",
                                                         "printf '%s %s ' \"$0\" \"$DAMVEX_WORKER\" > \"$1\"; "
                                                         "wc -c < /dev/stdin >> \"$1\"; exit 3",
                                                         "probe", out},
                                                .env = {"DAMVEX_WORKER=supportrequest"},
                                                .stdin_data = input});
  ASSERT_FALSE(started.failure) << *started.failure;
  EXPECT_EQ(processes.wait_spawned(started.pid), 3);
  EXPECT_EQ(processes.wait_spawned(started.pid), std::nullopt);
  std::ifstream in(out);
  std::string probe, worker;
  long bytes = 0;
  in >> probe >> worker >> bytes;
  EXPECT_EQ(probe, "probe");
  EXPECT_EQ(worker, "supportrequest");
  EXPECT_EQ(bytes, 200 * 1024);
  std::filesystem::remove(out);

  const SpawnOutcome missing = processes.spawn({.path = "/nonexistent/damvex-x", .argv = {"damvex-x"}});
  ASSERT_TRUE(missing.failure);
  EXPECT_EQ(*missing.failure, "No such file or directory: /nonexistent/damvex-x");
}

// What the child gets, whichever way it starts: a process group of its own in this session, an empty
// signal mask and every signal at its default, however this process's thread has them, and its three
// streams only: no descriptor of this process, close-on-exec or not, passes.
TEST(LinuxProcessesChild, GetsAGroupOfItsOwnAnEmptyMaskDefaultSignalsAndOnlyItsStreams) {
  LinuxProcesses processes;  // ignores SIGPIPE here
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t mask_before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &mask_before), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction usr2_before {};
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &usr2_before), 0);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  const int inheritable = ::fcntl(null_fd, F_DUPFD, 50);  // without close-on-exec
  ASSERT_GE(inheritable, 50);

  const std::string file = std::filesystem::temp_directory_path() / ("damvex-child-" + std::to_string(::getpid()));
  // The output of a spawned child is this process's own: it goes to a file meanwhile.
  auto spawned_output = [&](const std::vector<std::string>& argv) {
    const int saved = ::dup(1);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, 1);
    const SpawnOutcome started = processes.spawn({.path = argv[0], .argv = argv});
    const std::optional<int> code = started.failure ? std::nullopt : processes.wait_spawned(started.pid);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(out);
    EXPECT_EQ(code, 0) << started.failure.value_or("");
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto run_output = [&](const std::vector<std::string>& argv) {
    const ProcessOutcome outcome = processes.run({.argv = argv, .timeout_s = 10});
    EXPECT_FALSE(outcome.failure) << *outcome.failure;
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    return outcome.out;
  };
  struct Start {
    const char* what;
    std::function<std::string(const std::vector<std::string>&)> output;
  };
  const std::vector<Start> starts = {{"run", run_output}, {"spawn", spawned_output}};
  for (const Start& start : starts) {
    // cat and ls keep what they get (a shell would clear the mask).
    const std::string status = start.output({"/bin/cat", "/proc/self/status"});
    EXPECT_EQ(status_mask(status, "SigBlk"), 0U) << start.what;
    EXPECT_EQ(status_mask(status, "SigIgn"), 0U) << start.what;
    std::istringstream stat(start.output({"/bin/cat", "/proc/self/stat"}));
    long pid = 0, ppid = 0, group = 0, session = 0;
    std::string comm, state;
    stat >> pid >> comm >> state >> ppid >> group >> session;
    EXPECT_EQ(ppid, ::getpid()) << start.what;
    EXPECT_EQ(group, pid) << start.what;
    EXPECT_EQ(session, ::getsid(0)) << start.what;
    // The fourth is the one ls reads the folder through.
    EXPECT_EQ(start.output({"/bin/ls", "/proc/self/fd"}), "0\n1\n2\n3\n") << start.what;
  }
  std::filesystem::remove(file);
  ::close(inheritable);
  ::close(null_fd);
  ::sigaction(SIGUSR2, &usr2_before, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
}

// Starts from several threads at once each get their own streams: no child holds another start's
// pipes, which would keep that start waiting until the child ends. One child lives until the others
// are done, and is ended by a file afterwards.
TEST(LinuxProcessesRun, StartsFromSeveralThreadsKeepToTheirOwnStreams) {
  LinuxProcesses processes;
  const std::string gate = std::filesystem::temp_directory_path() / ("damvex-gate-" + std::to_string(::getpid()));
  std::filesystem::remove(gate);
  ProcessSpec long_spec = shell("while [ ! -e \"$1\" ]; do sleep 0.02; done; printf lang", 60);
  long_spec.argv.insert(long_spec.argv.end(), {"sh", gate});
  ProcessOutcome long_lived;
  std::jthread holder([&] { long_lived = processes.run(long_spec); });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> threads;
  std::vector<int> mismatches(3, 0);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        ProcessSpec spec = shell("printf %s \"$1\"; printf %s \"$1\" >&2", 10);
        spec.argv.insert(spec.argv.end(), {"sh", tag});
        const ProcessOutcome outcome = processes.run(spec);
        mismatches[static_cast<std::size_t>(t)] += outcome.out != tag || outcome.err != tag || outcome.exit_code != 0;
      }
    });
  }
  for (std::jthread& thread : threads) {
    thread.join();
  }
  const double took = seconds_since(start);
  std::ofstream(gate).put('1');
  holder.join();
  std::filesystem::remove(gate);
  EXPECT_EQ(mismatches, std::vector<int>(3, 0));
  // Far below the long-lived child's time-out, by which a start that waited for it would end.
  EXPECT_LT(took, 30.0);
  EXPECT_FALSE(long_lived.timed_out);
  EXPECT_EQ(long_lived.out, "lang");
}

// A detached start is never this process's child to reap, and runs on after the process that started
// it has ended, in a session of its own, with its streams on /dev/null (the script writes what it
// finds to a file of its own).
TEST(LinuxProcessesDetached, RunsOnAfterItsStarterHasEndedAndLeavesNothingToReap) {
  const std::string dir = std::filesystem::temp_directory_path() / ("damvex-detached-" + std::to_string(::getpid()));
  std::filesystem::create_directory(dir);
  const std::string gate = dir + "/gate";
  const std::string out = dir + "/out";
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    LinuxProcesses processes;
    const ProcessOutcome started = processes.run(
        {.argv = {"/bin/sh", "-c",
                  "while [ ! -e \"$1\" ]; do sleep 0.02; done; "
                  "{ cut -d' ' -f4,6 /proc/$$/stat; readlink /proc/$$/fd/0 /proc/$$/fd/2; } > \"$2.tmp\"; "
                  "mv \"$2.tmp\" \"$2\"",
                  "sh", gate, out},
         .env = {"PATH=/usr/bin:/bin"},
         .detached = true});
    ::_exit(started.failure ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::ofstream(gate).put('1');
  for (int i = 0; i < 6000 && !std::filesystem::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(out);
  long parent = 0, session = 0;
  std::string in_stream, err_stream;
  in >> parent >> session >> in_stream >> err_stream;
  EXPECT_NE(parent, 0);
  EXPECT_NE(parent, ::getpid());
  EXPECT_NE(parent, starter);
  EXPECT_NE(session, ::getsid(0));
  EXPECT_EQ(in_stream, "/dev/null");
  EXPECT_EQ(err_stream, "/dev/null");
  std::filesystem::remove_all(dir);
}

// A killed process may still show for a moment while the kernel tears it down.
bool vanishes(const std::string& needle) {
  for (int i = 0; i < 100 && some_process_runs(needle); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !some_process_runs(needle);
}

// Each child keeps running past the time-out in its own way; the group is ended all the same, a
// program that ignores SIGTERM after the grace, and nothing of it is left.
TEST(LinuxProcessesRun, TheTimeOutHoldsHoweverTheChildKeepsItsOutputs) {
  struct Case {
    const char* what;
    const char* script;  // runs `sleep $1`
    double least_s;
  };
  const double timeout_s = 0.3;
  const std::vector<Case> cases = {
      {"keeps its outputs", "exec sleep $1", timeout_s},
      {"closes its outputs and runs on", "exec >&- 2>&-; exec sleep $1", timeout_s},
      {"leaves a grandchild holding its outputs", "sleep $1 & exit 0", timeout_s},
      {"closes its outputs and ignores SIGTERM", "trap '' TERM; exec >&- 2>&-; sleep $1", timeout_s + 0.5},
  };
  LinuxProcesses processes;
  int n = 0;
  for (const Case& c : cases) {
    // A duration no other process runs with, to look for afterwards.
    const std::string sleep_arg = "31." + std::to_string(::getpid()) + std::to_string(++n);
    ProcessSpec spec = shell(c.script, timeout_s);
    spec.argv.insert(spec.argv.end(), {"sh", sleep_arg});
    const auto start = std::chrono::steady_clock::now();
    const ProcessOutcome outcome = processes.run(spec);
    const double took = seconds_since(start);
    EXPECT_TRUE(outcome.timed_out) << c.what;
    EXPECT_FALSE(outcome.failure) << c.what;
    EXPECT_GE(took, c.least_s - 0.01) << c.what;
    // The child would sleep 31 s: a bound far below that holds on a loaded machine.
    EXPECT_LT(took, c.least_s + 10.0) << c.what;
    EXPECT_TRUE(vanishes("sleep " + sleep_arg)) << c.what;
  }
}

// Once its outputs had closed, the end of a child used to be asked for every 10 ms, so that most
// runs of `true` lasted a whole slice longer than its start. A failed start costs the same fork
// and is waited for by a blocking wait. Measured in turns with it, `true` must stay well inside a
// slice of it in the middle run; where the machine's load makes the fork itself slow, the bound
// grows with it, since a run of either then varies by more than a slice.
TEST(LinuxProcessesReaping, TrueReturnsAsSoonAsItHasEnded) {
  LinuxProcesses processes;
  const ProcessSpec failed_start{.argv = {"/nonexistent/damvex-x"}};
  const ProcessSpec short_true{.argv = {"/bin/true"}};
  std::vector<double> base_ms, true_ms;
  for (int i = 0; i < 100; ++i) {
    base_ms.push_back(run_ms(processes, failed_start));
    true_ms.push_back(run_ms(processes, short_true));
  }
  const double base = quantile(base_ms, 0.5);
  EXPECT_LT(quantile(true_ms, 0.5) - base, std::max(5.0, base / 2)) << "a failed start takes " << base << " ms";
}

// The same short life twice: holding its outputs to the end, and closing them first, so that only
// the wait for the end itself sees that it came. Slices of 10 ms showed in every run of the second;
// the fastest runs of both, which the machine's load cannot make faster, must lie close together.
TEST(LinuxProcessesReaping, AChildThatClosesItsOutputsIsReapedAtItsEnd) {
  LinuxProcesses processes;
  const ProcessSpec holds = shell("sleep 0.001");
  const ProcessSpec closes = shell("exec >&- 2>&-; sleep 0.001");
  std::vector<double> holds_ms, closes_ms;
  for (int i = 0; i < 30; ++i) {
    holds_ms.push_back(run_ms(processes, holds));
    closes_ms.push_back(run_ms(processes, closes));
  }
  const double fastest_holds = quantile(holds_ms, 0);
  const double fastest_closes = quantile(closes_ms, 0);
  EXPECT_LT(fastest_closes, fastest_holds + 4.0) << "holding " << fastest_holds << " ms";
}

TEST(LinuxProcesses, BlockedStopSignalsAreTakenByTheWait) {
  const KeptSignalMask kept;
  LinuxProcesses processes;
  processes.block_stop_signals();
  EXPECT_TRUE(blocked_now(SIGTERM));
  EXPECT_TRUE(blocked_now(SIGINT));
  ::pthread_kill(::pthread_self(), SIGINT);
  ::pthread_kill(::pthread_self(), SIGTERM);
  const auto first = processes.wait_stop_signal();
  const auto second = processes.wait_stop_signal();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::min(*first, *second), std::min(SIGINT, SIGTERM));
  EXPECT_EQ(std::max(*first, *second), std::max(SIGINT, SIGTERM));
}

TEST(LinuxProcesses, ExecRunsTheImageUnderTheMaskFromBeforeTheBlock) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(fds[1], 1);
    LinuxProcesses processes;
    processes.block_stop_signals();
    // cat keeps the mask it gets (a shell would clear it).
    (void)processes.exec("/bin/cat", {"cat", "/proc/self/status", "/proc/self/environ"},
                         {"X=only this", "PATH=/usr/bin:/bin"});
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(status_mask(out, "SigBlk") & (bit(SIGTERM) | bit(SIGINT)), 0U) << out;
  EXPECT_EQ(status_mask(out, "SigIgn") & bit(SIGPIPE), 0U) << out;
  EXPECT_NE(out.find("X=only this\0PATH=/usr/bin:/bin\0"s), std::string::npos) << out;
}

TEST(LinuxProcesses, FailedExecReturnsTheReasonAndKeepsTheProcessAsItWas) {
  const KeptSignalMask kept;
  LinuxProcesses processes;
  processes.block_stop_signals();
  const std::string why = processes.exec("/nonexistent/damvexkern", {"damvexkern"}, {});
  EXPECT_NE(why.find("/nonexistent/damvexkern"), std::string::npos) << why;
  EXPECT_NE(why.find("No such file"), std::string::npos) << why;
  EXPECT_TRUE(blocked_now(SIGTERM));
  EXPECT_TRUE(blocked_now(SIGINT));
  EXPECT_TRUE(ignored_now(SIGPIPE));
}

}  // namespace
}  // namespace damvex
