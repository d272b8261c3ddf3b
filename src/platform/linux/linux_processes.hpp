#pragma once

#include <signal.h>

#include "platform/processes.hpp"

namespace damvex {

// posix_spawn with pipes, which costs the same whatever this process's size (a detached start forks
// twice); a time-out ends the child's whole process group.
class LinuxProcesses final : public Processes {
 public:
  LinuxProcesses();
  std::optional<std::string> find_in_path(const std::string& name) override;
  ProcessOutcome run(const ProcessSpec& spec) override;
  SpawnOutcome spawn(const SpawnSpec& spec) override;
  std::optional<int> wait_spawned(int pid) override;
  [[noreturn]] void exit(int code) override;
  std::string exec(const std::string& path, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env) override;
  int own_pid() override;
  unsigned effective_user_id() override;
  unsigned real_user_id() override;
  bool is_terminal(int fd) override;
  void block_stop_signals() override;
  std::optional<int> wait_stop_signal() override;

 private:
  // The mask before `block_stop_signals`, which a re-executed image gets back. Written once on
  // the main thread before any other thread exists.
  sigset_t mask_before_block_{};
  bool stop_signals_blocked_ = false;
};

}  // namespace damvex
