#include "foundation/process/threads.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "controller/panel/clock_thread.hpp"
#include "controller/panel/operator_panel.hpp"
#include "controller/sensors/sensor_polling.hpp"
#include "controller/sensors/weather_station.hpp"
#include "foundation/device/browser_presence.hpp"
#include "foundation/text/console.hpp"
#include "platform/errors.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/mail_engine.hpp"
#include "foundation/startup/run_context.hpp"
#include "foundation/startup/startup_control.hpp"
#include "foundation/process/system_watchdog.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/program_update.hpp"
#include "network/internet_check.hpp"
#include "network/neighbour_discovery.hpp"
#include "network/network_watchdog.hpp"
#include "network/tailscale.hpp"
#include "network/wlan_scan.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_worker.hpp"

namespace damvex {

// True from the start, so that `pause` works before the start-up sets it.
std::atomic<bool> ausfuehrung_hauptprogramm{true};

namespace {

thread_local std::optional<std::string> this_thread_name;

std::mutex started_mutex;
std::condition_variable started_cv;
int started_running = 0;

struct RunningFlagEntry {
  std::string_view name;
  std::atomic<bool>* flag;
};

// The running flags of the modules built so far; a thread of a module still to come has no row
// and reads as "missing".
const std::vector<RunningFlagEntry>& running_flags() {
  static const std::vector<RunningFlagEntry> table = {
      {"ble_leistung_status_thread_running", &ble_leistung_status_thread_running},
      {"ble_worker_thread_running", &ble_worker_thread_running},
      {"browser_online_thread_running", &browser_online_thread_running},
      {"check_internet_online_thread_running", &check_internet_online_thread_running},
      {"wlan_scan_thread_running", &wlan_scan_thread_running},
      {"discover_network_thread_running", &discover_network_thread_running},
      {"led_watchdog_thread_running", &led_watchdog_thread_running},
      {"messdaten_empfangen_thread_running", &messdaten_empfangen_thread_running},
      {"netzwerk_watchdog_thread_running", &netzwerk_watchdog_thread_running},
      {"programm_update_thread_running", &programm_update_thread_running},
      {"sendmail_engine_thread_running", &sendmail_engine_thread_running},
      {"sensor_abfragen_thread_running", &sensor_abfragen_thread_running},
      {"system_watchdog_thread_running", &system_watchdog_thread_running},
      {"tailscale_install_thread_running", &tailscale_install_thread_running},
      {"tailscale_stop_thread_running", &tailscale_stop_thread_running},
      {"tasten_thread_running", &tasten_thread_running},
      {"update_localtime_thread_running", &update_localtime_thread_running},
  };
  return table;
}

// A flag that cannot be read counts as ended.
bool row_running(std::string_view thread) {
  const std::atomic<bool>* flag = find_running_flag(std::string(thread) + "_running");
  return flag != nullptr && flag->load();
}

bool skipped(std::string_view thread, const std::optional<std::string>& skip) { return skip && *skip == thread; }

struct StartedThread {
  std::string_view name;
  void (*body)();
};

}  // namespace

const std::vector<ThreadStopRow> END_ALL_THREADS_TABLE = {
    {"ble_leistung_status_thread", 6},   {"ble_worker_thread", 7},        {"browser_online_thread", 8},
    {"check_internet_online_thread", 9}, {"wlan_scan_thread", 10},        {"discover_network_thread", 11},
    {"led_watchdog_thread", 12},         {"messdaten_empfangen_thread", 13}, {"netzwerk_watchdog_thread", 14},
    {"programm_update_thread", 15},      {"sendmail_engine_thread", 16},  {"sensor_abfragen_thread", 17},
    {"system_watchdog_thread", 18},      {"tailscale_install_thread", 19}, {"tasten_thread", 20},
};

void set_current_thread_name(std::string name) {
  // The kernel keeps 15 characters and the terminating zero.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  this_thread_name = std::move(name);
}

std::optional<std::string> current_thread_name() { return this_thread_name; }

void start_thread(std::string name, std::function<void()> body) {
  {
    std::lock_guard lock(started_mutex);
    ++started_running;
  }
  auto run = [name = std::move(name), body = std::move(body)]() mutable {
    set_current_thread_name(name);
    try {
      std::function<void()> fn = std::move(body);
      fn();
    } catch (const ProcessEnded&) {
      // A fake process end unwinds the thread; the fake has recorded the exit code.
    } catch (...) {
      attach_exception();
    }
    std::lock_guard lock(started_mutex);
    --started_running;
    started_cv.notify_all();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (...) {
    std::lock_guard lock(started_mutex);
    --started_running;
    throw;
  }
}

bool await_started_threads(double real_timeout_s) {
  std::unique_lock lock(started_mutex);
  return started_cv.wait_for(lock, std::chrono::duration<double>(real_timeout_s), [] { return started_running == 0; });
}

std::atomic<bool>* find_running_flag(std::string_view name) {
  for (const RunningFlagEntry& e : running_flags()) {
    if (e.name == name) {
      return e.flag;
    }
  }
  return nullptr;
}

void start_all_threads() {
  static constexpr StartedThread group[] = {
      {"netzwerk_watchdog_thread", netzwerk_watchdog_thread},
      {"wlan_scan_thread", wlan_scan_thread},
      {"sendmail_engine_thread", sendmail_engine_thread},
      {"programm_update_thread", programm_update_thread},
      {"browser_online_thread", browser_online_thread},
      {"discover_network_thread", discover_network_thread},
      {"ble_worker_thread", ble_worker_thread},
      {"ble_leistung_status_thread", ble_leistung_status_thread},
      {"system_watchdog_thread", system_watchdog_thread},
  };
  for (const StartedThread& t : group) {
    attach_verboselog("starte " + std::string(t.name));
    start_thread(std::string(t.name), t.body);
  }
  attach_verboselog("alle Hintergrund-Threads gestartet");
}

void thread_status_monitor(const std::vector<ThreadStopRow>& rows, Event& stop, double timeout_s,
                           std::optional<std::string> skip_thread_name, double poll_s) {
  Clock& clock = platform().clock;
  const double started = clock.monotonic();
  std::set<std::string_view> ended;
  const auto log_new_ends = [&] {
    bool any_running = false;
    for (const ThreadStopRow& r : rows) {
      if (skipped(r.thread, skip_thread_name) || ended.count(r.thread) != 0) {
        continue;
      }
      if (row_running(r.thread)) {
        any_running = true;
        continue;
      }
      ended.insert(r.thread);
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%6.3f", clock.monotonic() - started);
      const std::string line = pad_right(r.thread, 32) + " beendet (" + seconds + "s)";
      attach_verboselog(line);
      if (!interactive_session.load()) {
        journalctl_log(line);
      }
    }
    return any_running;
  };
  bool any_running = log_new_ends();
  while (any_running && clock.monotonic() - started < timeout_s) {
    if (stop.wait(poll_s)) {
      break;
    }
    any_running = log_new_ends();
  }
}

void end_all_threads(std::optional<std::string> skip_thread_name, double timeout_s) {
  attach_verboselog("Prozesse werden beendet");
  if (!interactive_session.load()) {
    journalctl_log("Prozesse werden beendet");
  }
  ausfuehrung_hauptprogramm = false;
  internet_check_stop_event.set();
  wlan_scan_stop_event.set();
  programm_update_stop_event.set();
  ble_stop_event.set();
  try {
    if (const std::shared_ptr<BleLoop> loop = ble_loop.get()) {
      loop->cancel_current("shutdown");
    }
  } catch (...) {
    rethrow_if_process_ended();
  }
  try {
    ble_command_queue.put(std::nullopt);
  } catch (...) {
    rethrow_if_process_ended();
  }

  // The monitor outlives this call when it does not end in time, so it owns what it uses.
  struct MonitorState {
    Event stop;
    Event done;
  };
  const auto state = std::make_shared<MonitorState>();
  const double monitor_timeout = std::max(timeout_s, 1.0);
  start_thread("thread_status_monitor", [state, monitor_timeout, skip_thread_name] {
    try {
      thread_status_monitor(END_ALL_THREADS_TABLE, state->stop, monitor_timeout, skip_thread_name);
    } catch (...) {
      state->done.set();
      throw;
    }
    state->done.set();
  });

  const auto state_text = [&](const ThreadStopRow& r) {
    if (skipped(r.thread, skip_thread_name)) {
      return "(self-call)";
    }
    return row_running(r.thread) ? "aktiv" : "beendet";
  };
  for (const ThreadStopRow& r : END_ALL_THREADS_TABLE) {
    locate(r.thread, 1, r.row);
  }
  const long rounds = std::max(1L, std::lround(timeout_s));
  for (long round = 0; round < rounds; ++round) {
    bool any_running = false;
    for (const ThreadStopRow& r : END_ALL_THREADS_TABLE) {
      any_running = any_running || (!skipped(r.thread, skip_thread_name) && row_running(r.thread));
    }
    if (!any_running) {
      break;
    }
    for (const ThreadStopRow& r : END_ALL_THREADS_TABLE) {
      locate(state_text(r), 32, r.row);
    }
    // A plain timed wait: `pause` returns at once now that the run flag is clear.
    platform().clock.sleep(1.0);
  }

  state->stop.set();
  state->done.wait(2.0);
  for (const ThreadStopRow& r : END_ALL_THREADS_TABLE) {
    locate(state_text(r), 32, r.row);
  }
  if (usercontext.get() == "root") {
    journalctl_log("alle Prozesse beendet");
  }
}

}  // namespace damvex
