/*
 * Writes pieces of a /proc tree below a test's root, in the kernel's text formats. The process
 * files, the self link and the uptime can be written in any order. Start times in stat count from
 * boot, like the uptime, so a reader gets a process's age from the difference of the two.
 */
#include "support/fake_proc.hpp"

#include <unistd.h>

#include <cmath>
#include <filesystem>

namespace damvex::testing {

void write_fake_process(const TempRoot& root, const FakeProcess& p) {
  const std::string dir = "/proc/" + std::to_string(p.pid) + "/";
  std::string comm = p.comm;
  if (comm.empty() && !p.argv.empty()) {
    comm = std::filesystem::path(p.argv.front()).filename().string().substr(0, 15);
  }
  // Rounded, not truncated: at 100 ticks a second, 0.29 s multiplies to 28.99... and must still
  // give 29.
  const long ticks = std::lround(p.start_s * static_cast<double>(::sysconf(_SC_CLK_TCK)));
  // Fields 3 to 22: state, ppid, pgrp, session, tty, tpgid, flags, four fault counts, four times,
  // priority, nice, threads, itrealvalue, starttime; then a few more as the kernel writes them.
  root.write(dir + "stat", std::to_string(p.pid) + " (" + comm + ") S " + std::to_string(p.ppid) +
                               " 1 1 0 -1 4194560 10 0 0 0 1 1 0 0 20 0 1 0 " + std::to_string(ticks) +
                               " 1000000 100 18446744073709551615\n");
  std::string cmdline;
  for (const auto& a : p.argv) {
    // A NUL ends every argument, the last one too; an empty argv leaves the file empty.
    cmdline += a;
    cmdline += '\0';
  }
  root.write(dir + "cmdline", cmdline);
  root.write(dir + "comm", comm + "\n");
  root.write(dir + "cgroup", p.cgroup);
  const std::string uid = std::to_string(p.uid);
  root.write(dir + "status", "Name:\t" + comm + "\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n");
}

void make_self(TempRoot& root, int pid) {
  std::filesystem::create_directories(root.path("/proc/" + std::to_string(pid)));
  std::error_code ec;
  // An existing link would make the creation below fail. The target is relative, so it resolves
  // beside the link and stays below the root.
  std::filesystem::remove(root.path("/proc/self"), ec);
  std::filesystem::create_directory_symlink(std::to_string(pid), root.path("/proc/self"));
  root.runner().set_own_pid(pid);
}

void write_uptime(const TempRoot& root, double seconds) {
  root.write("/proc/uptime", std::to_string(seconds) + " 1234.56\n");
}

}  // namespace damvex::testing
