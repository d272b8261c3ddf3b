/*
 * Measures what a simulator run costs and formats the figures as text lines. A snapshot gathers
 * the fake clock's time and wake counts, the command counter, the kernel's and allocator's figures
 * for this process, and the mail queue's length. CPU time, wakes, commands and written bytes are
 * running totals, so the day and report lines subtract an earlier snapshot from a later one;
 * memory and queue length are taken from the later one as they stand.
 */
#include "sim_report.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace damvex::sim {

namespace {

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpu_seconds(int who) {
  // Zeroed first, so a failed call counts as 0 seconds.
  rusage u{};
  ::getrusage(who, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

// "wchar" of /proc/self/io: every byte handed to write(), the program's files and the trace alike.
// Read through stdio: a failed read ends the scan, where a file stream's buffer would throw past
// its stream and end the run.
long long bytes_written_so_far() {
  std::FILE* io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) {
    return 0;
  }
  char key[64];
  long long value = 0;
  long long found = 0;
  // The width 63 leaves room for the terminating null in key. The scan ends at the first line that
  // isn't a name and a number, and without a match the result stays 0.
  while (std::fscanf(io, "%63s %lld", key, &value) == 2) {
    if (std::string_view(key) == "wchar:") {
      found = value;
      break;
    }
  }
  std::fclose(io);
  return found;
}

struct Resident {
  long total_kb = 0;
  long anon_kb = 0;
};

// The second and third fields of /proc/self/statm, in pages: resident, and of it what files back.
Resident resident_now() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) {
    return {};
  }
  long size = 0;
  long resident = 0;
  long shared = 0;
  const int read = std::fscanf(statm, "%ld %ld %ld", &size, &resident, &shared);
  std::fclose(statm);
  if (read != 3) {
    return {};
  }
  // The file counts pages. With 4096-byte pages, 5000 resident of which 3000 shared gives 20000 kB
  // in total and 8000 kB anonymous.
  const long page_kb = ::sysconf(_SC_PAGESIZE) / 1024;
  return {resident * page_kb, (resident - shared) * page_kb};
}

long heap_kb_now() {
  const struct mallinfo2 m = ::mallinfo2();
  // Adds the blocks malloc mapped separately to those in use in its arenas, as large allocations
  // would otherwise be missing.
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

// Once a day, outside the program: a look at the whole web root is what the program itself avoids.
long queued_mails_in(const std::string& web_root) {
  long count = 0;
  std::error_code ec;
  // The error-code overloads keep a missing folder or a failed step from throwing; the loop ends
  // and the count so far is returned.
  for (std::filesystem::directory_iterator it(web_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Ten characters are the six of the prefix plus four digits: "email.0042" counts, "email.tmp1"
    // does not.
    if (name.size() == 10 && name.starts_with("email.") &&
        std::all_of(name.begin() + 6, name.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
      ++count;
    }
  }
  return count;
}

}  // namespace

long resident_kb_now() { return resident_now().total_kb; }

UsageSnapshot UsageSnapshot::take(SimPlatform& sim) {
  UsageSnapshot s;
  s.simulated_s = sim.fake.clock.monotonic();
  // The steady clock's starting point is arbitrary, so this value has meaning only as a difference
  // between two snapshots.
  s.real_s = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  s.self_cpu_s = cpu_seconds(RUSAGE_SELF);
  s.children_cpu_s = cpu_seconds(RUSAGE_CHILDREN);
  s.wakes = sim.fake.clock.wake_counts();
  s.commands = sim.processes.commands();
  s.written_bytes = bytes_written_so_far();
  const Resident resident = resident_now();
  s.resident_kb = resident.total_kb;
  s.anon_kb = resident.anon_kb;
  s.heap_kb = heap_kb_now();
  s.queued_mails = queued_mails_in(sim.fake.fs.root() + "/var/www/html");
  return s;
}

std::string day_line(int day, const UsageSnapshot& from, const UsageSnapshot& to) {
  return fmt::format("day {} rss_kb={} anon_kb={} heap_kb={} cpu_s={:.2f} minutes={:.0f} queued_mails={}", day,
                     to.resident_kb, to.anon_kb, to.heap_kb, to.self_cpu_s - from.self_cpu_s,
                     (to.simulated_s - from.simulated_s) / 60.0, to.queued_mails);
}

std::string report_line(const UsageSnapshot& from, const UsageSnapshot& to) {
  // The floor keeps the rates below from dividing by zero when no simulated time lies between the
  // snapshots.
  const double minutes = std::max((to.simulated_s - from.simulated_s) / 60.0, 1e-9);
  std::vector<std::pair<long, std::string>> by_thread;
  long total = 0;
  for (const auto& [name, count] : to.wakes) {
    const auto before = from.wakes.find(name);
    // A thread absent from the earlier snapshot counts from 0.
    const long n = count - (before == from.wakes.end() ? 0 : before->second);
    total += n;
    by_thread.emplace_back(n, name);
  }
  // Sorting through reverse iterators puts the largest count first, so the loop below takes up to
  // three of the busiest threads.
  std::sort(by_thread.rbegin(), by_thread.rend());
  std::string busiest;
  for (std::size_t i = 0; i < by_thread.size() && i < 3; ++i) {
    busiest += fmt::format("{}{}:{:.0f}", i == 0 ? "" : ",", by_thread[i].second,
                           static_cast<double>(by_thread[i].first) / minutes);
  }
  // The peak is the process's highest resident size since it started, not just within the measured
  // span.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // CPU seconds become milliseconds per simulated minute: 0.6 s over 60 minutes gives 10.00. With
  // no wakes recorded, the busiest field shows "-".
  return fmt::format(
      "report minutes={:.1f} cpu_ms_per_min={:.2f} children_cpu_ms_per_min={:.2f} wakeups_per_min={:.0f} "
      "busiest={} process_starts_per_min={:.2f} written_bytes_per_min={:.0f} peak_rss_kb={} real_s={:.2f}",
      minutes, 1000.0 * (to.self_cpu_s - from.self_cpu_s) / minutes,
      1000.0 * (to.children_cpu_s - from.children_cpu_s) / minutes, static_cast<double>(total) / minutes,
      busiest.empty() ? "-" : busiest, static_cast<double>(to.commands - from.commands) / minutes,
      static_cast<double>(to.written_bytes - from.written_bytes) / minutes, u.ru_maxrss, to.real_s - from.real_s);
}

}  // namespace damvex::sim
