#pragma once

#include "platform/processes.hpp"

namespace damvex {

// fork/exec with pipes; a time-out ends the child's whole process group.
class LinuxProcesses final : public Processes {
 public:
  LinuxProcesses();
  std::optional<std::string> find_in_path(const std::string& name) override;
  ProcessOutcome run(const ProcessSpec& spec) override;
  [[noreturn]] void exit(int code) override;
};

}  // namespace damvex
