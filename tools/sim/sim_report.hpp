#pragma once

#include <map>
#include <string>

#include "sim_platform.hpp"

// What a simulator run costs, measured over the minute loop's span: the figures that the budgets
// of scripts/bench are checked against.

namespace damvex::sim {

struct UsageSnapshot {
  double simulated_s = 0.0;  // the fake clock's monotonic seconds
  double real_s = 0.0;
  double self_cpu_s = 0.0;      // user + system of this process
  double children_cpu_s = 0.0;  // of its reaped children (the file tools run for real)
  std::map<std::string, long> wakes;  // returns from clock waits, by thread
  long commands = 0;                  // commands the program started
  long long written_bytes = 0;        // bytes this process passed to write()
  long resident_kb = 0;               // the process's resident memory now
  long anon_kb = 0;                   // of it, the pages no file backs (the kernel cannot drop them)
  long heap_kb = 0;                   // bytes allocated and not freed (mallinfo2), in kB
  long queued_mails = 0;              // names of the mail queue ("email." and four digits) in the web root

  static UsageSnapshot take(SimPlatform& sim);
};

// The process's resident memory now, in kB.
long resident_kb_now();

// "day <n> rss_kb=... anon_kb=... heap_kb=... cpu_s=... minutes=... queued_mails=...": the memory at the end of
// the simulated day `n` (from 1, each 1440 minute passes from the loop's start), the CPU that day took and the
// mails then waiting in the queue.
std::string day_line(int day, const UsageSnapshot& from, const UsageSnapshot& to);

// "report minutes=... cpu_ms_per_min=... children_cpu_ms_per_min=... wakeups_per_min=...
// busiest=a:n,b:n,c:n process_starts_per_min=... written_bytes_per_min=... peak_rss_kb=... real_s=..."
std::string report_line(const UsageSnapshot& from, const UsageSnapshot& to);

}  // namespace damvex::sim
