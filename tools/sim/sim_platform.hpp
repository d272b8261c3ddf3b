#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.hpp"
#include "platform/linux/linux_folder_watch.hpp"
#include "platform/linux/linux_processes.hpp"

// The simulator's platform: the fake one, except that the process really ends and really takes
// its stop signals, and that every command and every GPIO edge is written to the trace.

namespace damvex::sim {

// The worker mode's environment beside `DAMVEX_WORKER`: the root to install the fake platform
// over, and the parent's virtual wall time (Unix seconds) to start the clock at.
inline constexpr const char* sim_root_variable = "DAMVEX_SIM_ROOT";
inline constexpr const char* sim_wall_variable = "DAMVEX_SIM_WALL";

// The simulator's own executable, as the kernel names it.
std::string own_executable();

// The trace file beside the root: one line per event, stamped with the fake clock's monotonic
// time ("t=12.345 gpio 8 high"). Also the minute lines, which go to standard output as well.
class Trace {
 public:
  Trace(FakeClock& clock, const std::string& path);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  void line(const std::string& text);
  void flush();

 private:
  FakeClock& clock_;
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

// Commands go to the scripted runner and into the trace; a spawn of the simulator's own executable
// (the support worker) starts it for real over the same root, with the virtual wall time of the
// moment; the end of the process and the stop signals are the real ones (a simulator run ends as the program does on the device). The stop
// signals are taken by a pump thread of the simulator's own and handed to the program's signal
// thread through the clock, so that the signal thread waits in the clock like every other.
class SimProcesses final : public Processes {
 public:
  SimProcesses(FakeProcesses& fake, FakeClock& clock, Trace& trace, std::string root);

  // Runs right before the process ends (the simulator's report).
  void set_before_exit(std::function<void()> hook);
  // The commands the program has started so far.
  long commands() const { return commands_.load(); }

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
  FakeProcesses& fake_;
  FakeClock& clock_;
  Trace& trace_;
  LinuxProcesses real_;
  std::string root_;
  std::mutex spawned_mutex_;
  std::set<int> real_spawns_;
  std::atomic<long> commands_{0};
  std::atomic<bool> pump_started_{false};
  std::function<void()> before_exit_;
  std::mutex signals_mutex_;
  std::condition_variable signal_arrived_;
  std::deque<int> signals_;
};

// The fake pins, with every change of an output's level in the trace.
class SimGpio final : public Gpio {
 public:
  SimGpio(FakeGpio& fake, Trace& trace);

  // The push button is pressed when the program claims it and released `seconds` later.
  void hold_button(int pin, double seconds);

  void setup_output(int pin, Level initial) override;
  void setup_input_pullup(int pin) override;
  void write(int pin, Level level) override;
  Level read(int pin) override;
  bool wait_for_edge(int pin, Level seen, double seconds) override;
  void release() override;

 private:
  void note(int pin, Level level);

  FakeGpio& fake_;
  Trace& trace_;
  std::mutex mutex_;
  std::map<int, Level> shown_;
  std::optional<std::pair<int, double>> held_button_;
};

// The fake platform with the two wrappers in place; every relay change of a fake plug goes to the
// trace. The folder watches are the kernel's over the temporary root, so that they see every writer
// (the simulator's front end, the support worker, the program itself) as on the device; with
// `kernel_watches` false none can be set up, and every reader looks at the whole folder each time.
struct SimPlatform {
  SimPlatform(const std::string& root, const std::string& trace_path, bool kernel_watches = true);

  FakePlatform fake;
  Trace trace;
  SimProcesses processes;
  SimGpio gpio;
  LinuxFolderWatches kernel_folder_watches;
  Platform platform;
};

}  // namespace damvex::sim
