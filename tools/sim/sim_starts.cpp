/*
 * Times starts of one small program from two processes in turns and reports the median and mean of
 * each. The parent times LinuxProcesses itself; for the comparison it writes one byte into a pipe
 * and blocks until a line comes back. At the other end serve_spawn_probe, running in a child copy
 * of this executable, answers each byte with the time of one bare_start. The same child serves
 * both rounds, so the second differs from the first by the ballast that the parent then holds.
 */
#include "sim_starts.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/linux_processes.hpp"
#include "sim_report.hpp"

namespace damvex::sim {

namespace {

constexpr const char* probe_program = "/bin/true";
// The first starts find the program's pages and the kernel's caches cold; they are not counted.
constexpr int warm_up_starts = 20;

// A number of /proc/<pid>/status ("Threads", "VmRSS").
long status_field(const std::string& pid, const char* key) {
  std::FILE* status = std::fopen(("/proc/" + pid + "/status").c_str(), "r");
  if (status == nullptr) {
    return 0;
  }
  // The key becomes the literal head of the scan format: "VmRSS" gives "VmRSS: %ld", which reads
  // 1234 from "VmRSS:    1234 kB", as the blank takes any run of white space. An absent key or an
  // unreadable file yields 0.
  const std::string format = std::string(key) + ": %ld";
  char line[256];
  long value = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, format.c_str(), &value) == 1) {
      break;
    }
  }
  std::fclose(status);
  return value;
}

double milliseconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

// One bare start of the probe's program and its end; none when it failed.
std::optional<double> bare_start() {
  char* const argv[] = {const_cast<char*>(probe_program), nullptr};
  char* const envp[] = {nullptr};
  const auto begin = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  // The exit status is not looked at: only a start or a wait that fails counts as a failure.
  if (::posix_spawn(&pid, probe_program, nullptr, nullptr, argv, envp) != 0 || ::waitpid(pid, &status, 0) != pid) {
    return std::nullopt;
  }
  return milliseconds_since(begin);
}

// The probe process, asked for one start at a time through a pipe.
class Probe {
 public:
  Probe() {
    int to[2];
    int from[2];
    // Close-on-exec keeps the pipe ends out of every child; only the two copies that dup2 puts on
    // 0 and 1 reach the probe. If the probe inherited the write end of its own input, it would
    // never see that input end.
    if (::pipe2(to, O_CLOEXEC) != 0) {
      return;
    }
    if (::pipe2(from, O_CLOEXEC) != 0) {
      ::close(to[0]);
      ::close(to[1]);
      return;
    }
    const std::string self = own_executable();
    char* const argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--spawn-probe"), nullptr};
    char* const envp[] = {nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    if (::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp) != 0) {
      // posix_spawn leaves the pid undefined on failure; with -1, start() returns none and the
      // destructor waits for nobody.
      pid_ = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    // The parent has just closed its copies of the child's ends, so a probe that dies shows in
    // start() as end of file, not as a read that blocks forever.
    to_ = to[1];
    from_ = ::fdopen(from[0], "r");
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  // The request pipe must close before the wait: the probe leaves its loop only when its read
  // returns 0, so waiting first would block both sides.
  ~Probe() {
    ::close(to_);  // the end of its input ends it
    if (from_ != nullptr) {
      std::fclose(from_);
    }
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  std::optional<double> start() {
    char line[64];
    if (pid_ <= 0 || from_ == nullptr || ::write(to_, "s", 1) != 1 || std::fgets(line, sizeof line, from_) == nullptr) {
      return std::nullopt;
    }
    char* end = nullptr;
    const double ms = std::strtod(line, &end);
    // For "failed" strtod converts nothing and leaves `end` at the start of the line, which gives
    // none; "0.512345" gives 0.512345.
    return end != line ? std::optional<double>(ms) : std::nullopt;
  }
  long resident_kb() const { return pid_ > 0 ? status_field(std::to_string(pid_), "VmRSS") : 0; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  std::FILE* from_ = nullptr;
};

struct Figures {
  double median = 0;
  double mean = 0;
};

Figures figures_of(std::vector<double> ms) {
  if (ms.empty()) {
    return {};
  }
  std::sort(ms.begin(), ms.end());
  // With an even count this is the upper of the two middle values: 1, 2, 3, 9 give a median of 3
  // and a mean of 3.75.
  return {ms[ms.size() / 2], std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size())};
}

std::string measure(int n, Probe& probe) {
  LinuxProcesses real;
  const ProcessSpec spec{.argv = {probe_program}};
  bool failed = false;
  std::vector<double> own, bare;
  for (int i = 0; i < warm_up_starts + n; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    // The run stands left of the `||`, so it still takes place after an earlier failure; the other
    // way round, the first failure would end the real starts. Failures during warm-up count as
    // well.
    failed = real.run(spec).failure.has_value() || failed;
    const double ms = milliseconds_since(begin);
    const std::optional<double> probe_ms = probe.start();
    failed = failed || !probe_ms;
    if (i >= warm_up_starts) {
      own.push_back(ms);
      // A failed probe start enters as 0 and pulls the figures down; the " failed" at the end of
      // the line tells the reader so.
      bare.push_back(probe_ms.value_or(0));
    }
  }
  const Figures o = figures_of(own);
  const Figures b = figures_of(bare);
  return fmt::format(
      "rss_kb={} threads={} n={} median_ms={:.3f} mean_ms={:.3f} probe_rss_kb={} probe_median_ms={:.3f} "
      "probe_mean_ms={:.3f}{}",
      resident_kb_now(), status_field("self", "Threads"), n, o.median, o.mean, probe.resident_kb(), b.median, b.mean,
      failed ? " failed" : "");
}

}  // namespace

void measure_process_starts(SimPlatform& sim, int n, int extra_mb) {
  Probe probe;
  auto report = [&](int mb, const std::string& figures) {
    const std::string line = fmt::format("starts extra_mb={} {}", mb, figures);
    std::cout << line << std::endl;
    sim.trace.line(line);
  };
  report(0, measure(n, probe));
  if (extra_mb > 0) {
    // Written page by page, so that every page is this process's own, as the program's heap is.
    std::vector<char> ballast(static_cast<std::size_t>(extra_mb) << 20, 1);
    report(extra_mb, measure(n, probe));
    // A volatile read after the measurement keeps the ballast in use until then, so the compiler
    // cannot drop it.
    volatile char keep = ballast.back();
    (void)keep;
  }
}

int serve_spawn_probe() {
  char request = 0;
  while (::read(0, &request, 1) == 1) {
    const std::optional<double> ms = bare_start();
    const std::string answer = ms ? fmt::format("{:.6f}\n", *ms) : std::string("failed\n");
    // Written directly, without a stdio buffer: the parent waits for this line before it asks
    // again, so an answer held back would stall both.
    if (::write(1, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
      return 1;
    }
  }
  return 0;
}

}  // namespace damvex::sim
