#include "sim_starts.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/linux_processes.hpp"
#include "sim_report.hpp"

namespace damvex::sim {

namespace {

constexpr const char* probe_program = "/bin/true";
// The first starts find the program's pages and the kernel's caches cold; they are not counted.
constexpr int warm_up_starts = 20;

// "Threads:" of /proc/self/status.
long threads_now() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) {
    return 0;
  }
  char line[256];
  long threads = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "Threads: %ld", &threads) == 1) {
      break;
    }
  }
  std::fclose(status);
  return threads;
}

// Each start's real time, in milliseconds; `start` starts the program and waits for its end.
template <class Start>
std::vector<double> time_starts(int n, Start start) {
  for (int i = 0; i < warm_up_starts; ++i) {
    start();
  }
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    start();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
  }
  return ms;
}

// "rss_kb=... threads=... n=... median_ms=... mean_ms=...", the size taken after the starts.
std::string figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const double median = ms.empty() ? 0.0 : ms[ms.size() / 2];
  const double mean = ms.empty() ? 0.0 : std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  return fmt::format("rss_kb={} threads={} n={} median_ms={:.3f} mean_ms={:.3f}", resident_kb_now(), threads_now(),
                     ms.size(), median, mean);
}

}  // namespace

void measure_process_starts(SimPlatform& sim, int n, int extra_mb) {
  LinuxProcesses real;
  const ProcessSpec spec{.argv = {probe_program}};
  bool failed = false;
  auto start = [&] { failed = real.run(spec).failure.has_value() || failed; };
  auto report = [&](int mb, std::string line) {
    line = fmt::format("starts extra_mb={} {}{}", mb, line, failed ? " failed" : "");
    std::cout << line << std::endl;
    sim.trace.line(line);
  };
  report(0, figures(time_starts(n, start)));
  if (extra_mb > 0) {
    // Written page by page, so that every page is this process's own, as the program's heap is.
    std::vector<char> ballast(static_cast<std::size_t>(extra_mb) << 20, 1);
    report(extra_mb, figures(time_starts(n, start)));
    volatile char keep = ballast.back();
    (void)keep;
  }
}

int run_spawn_probe(int n) {
  char* const argv[] = {const_cast<char*>(probe_program), nullptr};
  char* const envp[] = {nullptr};
  bool failed = false;
  const std::vector<double> ms = time_starts(n, [&] {
    pid_t pid = 0;
    int status = 0;
    failed = ::posix_spawn(&pid, probe_program, nullptr, nullptr, argv, envp) != 0 ||
             ::waitpid(pid, &status, 0) != pid || failed;
  });
  std::cout << "spawn " << figures(ms) << (failed ? " failed" : "") << std::endl;
  return failed ? 1 : 0;
}

}  // namespace damvex::sim
