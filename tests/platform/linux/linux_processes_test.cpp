#include "platform/linux/linux_processes.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace damvex {
namespace {

using namespace std::string_literals;

bool blocked_now(int sig) {
  sigset_t current;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &current);
  return sigismember(&current, sig) == 1;
}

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

TEST(LinuxProcesses, BlockedStopSignalsAreTakenByTheWait) {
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
