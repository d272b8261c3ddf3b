#include "sim_platform.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

namespace damvex::sim {

namespace {

std::string words(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& word : argv) {
    if (!text.empty()) {
      text += ' ';
    }
    text += word;
  }
  return text;
}

}  // namespace

Trace::Trace(FakeClock& clock, const std::string& path) : clock_(clock) {
  if (!path.empty()) {
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
      std::cerr << "damvex_sim: Trace-Datei " << path << " kann nicht geschrieben werden\n";
    }
  }
}

Trace::~Trace() {
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

void Trace::line(const std::string& text) {
  std::lock_guard lock(mutex_);
  // Stamped under the lock, so the file reads in time order.
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "t=%.3f ", clock_.monotonic());
  if (file_ != nullptr) {
    std::fputs(stamp, file_);
    std::fputs(text.c_str(), file_);
    std::fputc('\n', file_);
  }
}

void Trace::flush() {
  std::lock_guard lock(mutex_);
  if (file_ != nullptr) {
    std::fflush(file_);
  }
}

std::string own_executable() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

SimProcesses::SimProcesses(FakeProcesses& fake, FakeClock& clock, Trace& trace, std::string root)
    : fake_(fake), clock_(clock), trace_(trace), root_(std::move(root)) {}

void SimProcesses::set_before_exit(std::function<void()> hook) { before_exit_ = std::move(hook); }

std::optional<std::string> SimProcesses::find_in_path(const std::string& name) { return fake_.find_in_path(name); }

ProcessOutcome SimProcesses::run(const ProcessSpec& spec) {
  trace_.line(std::string(spec.detached ? "cmd& " : "cmd ") + words(spec.argv));
  ++commands_;
  return fake_.run(spec);
}

SpawnOutcome SimProcesses::spawn(const SpawnSpec& spec) {
  trace_.line("spawn " + spec.path + " " + words(spec.argv));
  ++commands_;
  std::error_code ec;
  // The program names it as its /proc/self/exe below the root, a link to this executable.
  if (std::filesystem::canonical(spec.path, ec).string() != own_executable()) {
    return fake_.spawn(spec);
  }
  SpawnSpec worker = spec;
  const double wall = std::chrono::duration<double>(clock_.wall().time_since_epoch()).count();
  worker.env.push_back(std::string(sim_root_variable) + "=" + root_);
  worker.env.push_back(std::string(sim_wall_variable) + "=" + std::to_string(wall));
  const SpawnOutcome started = real_.spawn(worker);
  if (!started.failure) {
    std::lock_guard lock(spawned_mutex_);
    real_spawns_.insert(started.pid);
  }
  return started;
}

std::optional<int> SimProcesses::wait_spawned(int pid) {
  bool real = false;
  {
    std::lock_guard lock(spawned_mutex_);
    real = real_spawns_.erase(pid) != 0;
  }
  // A real worker is waited for outside the clock, so virtual time stands still until it ends:
  // the run stays the same run however long the worker takes (within the guard's limit).
  const std::optional<int> code = real ? real_.wait_spawned(pid) : fake_.wait_spawned(pid);
  trace_.line("spawn end " + (code ? std::to_string(*code) : std::string("?")));
  return code;
}

void SimProcesses::exit(int code) {
  if (before_exit_) {
    before_exit_();
  }
  trace_.line("exit " + std::to_string(code));
  trace_.flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

std::string SimProcesses::exec(const std::string& path, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env) {
  // The fake platform is root, so the start never re-executes itself; should it try, the trace
  // shows it and the run ends as the re-executed image would have begun.
  trace_.line("exec " + path + " " + words(argv));
  exit(0);
  (void)env;
}

int SimProcesses::own_pid() { return fake_.own_pid(); }
unsigned SimProcesses::effective_user_id() { return fake_.effective_user_id(); }
unsigned SimProcesses::real_user_id() { return fake_.real_user_id(); }
bool SimProcesses::is_terminal(int fd) { return fake_.is_terminal(fd); }
void SimProcesses::block_stop_signals() {
  real_.block_stop_signals();
  if (pump_started_.exchange(true)) {
    return;
  }
  // Takes no part in event time: it waits for real signals, outside the clock.
  std::thread([this] {
    for (;;) {
      const std::optional<int> sig = real_.wait_stop_signal();
      if (!sig) {
        return;
      }
      {
        std::lock_guard lock(signals_mutex_);
        signals_.push_back(*sig);
      }
      clock_.notify_all(signal_arrived_);
    }
  }).detach();
}

std::optional<int> SimProcesses::wait_stop_signal() {
  std::unique_lock lock(signals_mutex_);
  while (signals_.empty()) {
    clock_.wait_for(signal_arrived_, lock, Clock::forever);
  }
  const int sig = signals_.front();
  signals_.pop_front();
  return sig;
}

SimGpio::SimGpio(FakeGpio& fake, Trace& trace) : fake_(fake), trace_(trace) {}

void SimGpio::note(int pin, Level level) {
  std::lock_guard lock(mutex_);
  auto it = shown_.find(pin);
  if (it != shown_.end() && it->second == level) {
    return;
  }
  shown_[pin] = level;
  trace_.line("gpio " + std::to_string(pin) + " " + to_string(level));
}

void SimGpio::setup_output(int pin, Level initial) {
  fake_.setup_output(pin, initial);
  note(pin, initial);
}

void SimGpio::hold_button(int pin, double seconds) {
  std::lock_guard lock(mutex_);
  held_button_ = std::make_pair(pin, seconds);
}

void SimGpio::setup_input_pullup(int pin) {
  fake_.setup_input_pullup(pin);
  std::optional<std::pair<int, double>> held;
  {
    std::lock_guard lock(mutex_);
    held = held_button_;
  }
  if (held && held->first == pin) {
    fake_.script_input(pin, {{0.0, Level::low}, {held->second, Level::high}});
    trace_.line("button " + std::to_string(pin) + " pressed for " + std::to_string(held->second) + " s");
  }
}

void SimGpio::write(int pin, Level level) {
  fake_.write(pin, level);
  note(pin, level);
}

Level SimGpio::read(int pin) { return fake_.read(pin); }

bool SimGpio::wait_for_edge(int pin, Level seen, double seconds) { return fake_.wait_for_edge(pin, seen, seconds); }

void SimGpio::release() {
  fake_.release();
  trace_.line("gpio released");
}

SimPlatform::SimPlatform(const std::string& root, const std::string& trace_path, bool kernel_watches)
    : fake(root),
      trace(fake.clock, trace_path),
      processes(fake.processes, fake.clock, trace, root),
      gpio(fake.gpio, trace),
      platform{fake.fs,   processes, fake.clock,    gpio,         fake.i2c,    fake.system_bus,
               fake.http, fake.smtp, fake.resolver, fake.routing, fake.random, fake.random_source, fake.ble, fake.network_manager, fake.datagram, fake.mdns,
               fake.sftp, fake.ftp,
               kernel_watches ? static_cast<FolderWatches&>(kernel_folder_watches)
                              : static_cast<FolderWatches&>(fake.folder_watches),
               fake.tcp_listening} {
  // The backup server a settings file may name.
  fake.sftp.server("backup.test", 22);
  fake.ble.set_relay_observer(
      [this](const std::string& address, bool on) { trace.line("plug " + address + (on ? " on" : " off")); });
  // The fake keeps only the recent owner changes; the trace keeps them all, by device path.
  fake.fs.on_owner_change([this](const FakeFileSystem::OwnerChange& change) {
    const std::string& root = fake.fs.root();
    const bool below = change.path.size() > root.size() && change.path.compare(0, root.size(), root) == 0 &&
                       change.path[root.size()] == '/';
    trace.line("chown " + change.owner + " " + (below ? change.path.substr(root.size()) : change.path));
  });
  // A frame the plug model refuses is a fault of the program: it shows, the run goes on.
  fake.ble.set_violation_handler([](const std::string& what) { std::cerr << "damvex_sim: BLE: " << what << "\n"; });
}

}  // namespace damvex::sim
