#pragma once

#include <string>
#include <vector>

#include "support/temp_root.hpp"

namespace damvex::testing {

// One process as /proc below the root shows it.
struct FakeProcess {
  int pid = 0;
  int ppid = 1;
  std::vector<std::string> argv;
  std::string comm;       // empty: the base name of argv[0], cut to 15 bytes like the kernel does
  double start_s = 10.0;  // seconds after boot
  std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
  unsigned uid = 0;  // real and effective
};

// Writes /proc/<pid>/{stat,cmdline,comm,cgroup,status}.
void write_fake_process(const TempRoot& root, const FakeProcess& process);
// Makes /proc/self name `pid` and the fake runner report it as the process's own id.
void make_self(TempRoot& root, int pid);
void write_uptime(const TempRoot& root, double seconds);

}  // namespace damvex::testing
