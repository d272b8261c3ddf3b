#include "platform/linux/linux_processes.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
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
