/*
 * Starts named, detached threads and ends them together. `start_thread` counts a thread until its
 * body has returned or thrown, and `await_started_threads` waits for that count to reach zero.
 * Nothing is joined at the stop: `end_all_threads` clears the run flag, calls the table's stop
 * signals and polls the running flags, so a thread has to watch for the stop and lower its flag
 * itself. `set_thread_table` must come first, since the stop waits only for the rows of the
 * registered table.
 */
#include "foundation/process/threads.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/text/console.hpp"
#include "foundation/text/guarded.hpp"
#include "foundation/text/session_facts.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

// True from the start, so that `pause` works before the start-up sets it.
RunFlag ausfuehrung_hauptprogramm{true};

void hauptprogramm_ausfuehrung_beginnen() { ausfuehrung_hauptprogramm = true; }

namespace {

thread_local std::optional<std::string> this_thread_name;

std::mutex started_mutex;
std::condition_variable started_cv;
int started_running = 0;

Guarded<std::shared_ptr<const ThreadTable>>& registered_table() {
  static Guarded<std::shared_ptr<const ThreadTable>> table{std::make_shared<const ThreadTable>()};
  return table;
}

std::shared_ptr<const ThreadTable> thread_table() { return registered_table().get(); }

// A flag that cannot be read counts as ended.
bool row_running(std::string_view thread) {
  // The row "tasten_thread" is looked up as "tasten_thread_running".
  const std::atomic<bool>* flag = find_running_flag(std::string(thread) + "_running");
  return flag != nullptr && flag->load();
}

bool skipped(std::string_view thread, const std::optional<std::string>& skip) { return skip && *skip == thread; }

}  // namespace

void set_thread_table(ThreadTable table) { registered_table().set(std::make_shared<const ThreadTable>(std::move(table))); }

void set_current_thread_name(std::string name) {
  // The kernel keeps 15 characters and the terminating zero.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  // The full name is kept here because the kernel's copy is cut: "led_watchdog_thread" becomes
  // "led_watchdog_th" there, which would match no heartbeat key.
  this_thread_name = std::move(name);
}

std::optional<std::string> current_thread_name() { return this_thread_name; }

void start_thread(std::string name, std::function<void()> body) {
  {
    // Counted before the thread exists, so that `await_started_threads` cannot see zero between
    // the start and the first instruction.
    std::lock_guard lock(started_mutex);
    ++started_running;
  }
  // Joined here, before the thread exists, so that virtual time cannot move on before it runs.
  ClockParticipation participation = platform().clock.participate(name);
  auto run = [name = std::move(name), body = std::move(body), participation = std::move(participation)]() mutable {
    participation.bind();
    set_current_thread_name(name);
    try {
      // Moved into the try block so that whatever the body captured is destroyed before the thread
      // leaves the clock and is counted as ended.
      std::function<void()> fn = std::move(body);
      fn();
    } catch (const ProcessEnded&) {
      // A fake process end unwinds the thread; the fake has recorded the exit code.
    } catch (...) {
      attach_exception();
    }
    participation = ClockParticipation();
    std::lock_guard lock(started_mutex);
    --started_running;
    started_cv.notify_all();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (...) {
    // The thread was not created, so its lambda will not lower the count; that happens here.
    std::lock_guard lock(started_mutex);
    --started_running;
    throw;
  }
}

// Measured in real time by the condition variable, not by the platform clock; false when threads
// still run after the time-out.
bool await_started_threads(double real_timeout_s) {
  std::unique_lock lock(started_mutex);
  return started_cv.wait_for(lock, std::chrono::duration<double>(real_timeout_s), [] { return started_running == 0; });
}

std::atomic<bool>* find_running_flag(std::string_view name) {
  for (const RunningFlagEntry& e : thread_table()->running_flags) {
    if (e.name == name) {
      return e.flag;
    }
  }
  return nullptr;
}

namespace {

constexpr double stand_in_heartbeat_s = 30.0;

}  // namespace

// Without a `stop` event the run flag alone ends the loop. The event is looked at only between
// pauses, so it can go unnoticed for up to 30 s, while a cleared run flag also cuts the pause
// short.
void stand_in_thread(std::atomic<bool>& running_flag, std::string_view heartbeat_key, const Event* stop) {
  RunningFlagScope running(running_flag);
  run_logged([&] {
    while (ausfuehrung_hauptprogramm.load() && (stop == nullptr || !stop->is_set())) {
      heartbeat_kick(heartbeat_key);
      pause(stand_in_heartbeat_s);
    }
  });
}

void thread_status_monitor(const std::vector<ThreadStopRow>& rows, Event& stop, double timeout_s,
                           std::optional<std::string> skip_thread_name, double poll_s) {
  Clock& clock = platform().clock;
  const double started = clock.monotonic();
  // Names already reported, so that each end is logged once. The set holds views, so the rows must
  // stay unchanged while the monitor runs.
  std::set<std::string_view> ended;
  // Logs rows that ended since the last round and tells whether another one still runs; the
  // skipped row does not count.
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
  // Cleared before the stop signals, so that a thread woken by them already finds the flag false.
  ausfuehrung_hauptprogramm = false;
  // One table serves the whole stop, even if another is registered meanwhile; the monitor shares
  // its ownership.
  const std::shared_ptr<const ThreadTable> table = thread_table();
  if (table->stop_signals) {
    table->stop_signals();
  }
  const std::vector<ThreadStopRow>& stop_rows = table->stop_rows;

  // The monitor outlives this call when it does not end in time, so it owns what it uses.
  struct MonitorState {
    Event stop;
    Event done;
  };
  const auto state = std::make_shared<MonitorState>();
  const double monitor_timeout = std::max(timeout_s, 1.0);
  start_thread("thread_status_monitor", [state, table, monitor_timeout, skip_thread_name] {
    try {
      thread_status_monitor(table->stop_rows, state->stop, monitor_timeout, skip_thread_name);
    } catch (...) {
      // Set on failure too, otherwise the wait at the end would use up its 2 s.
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
  for (const ThreadStopRow& r : stop_rows) {
    locate(r.thread, 1, r.row);
  }
  // One round per second, at least one: 20.0 gives 20 rounds, 0.4 rounds to 0 and is raised to 1.
  const long rounds = std::max(1L, std::lround(timeout_s));
  for (long round = 0; round < rounds; ++round) {
    bool any_running = false;
    for (const ThreadStopRow& r : stop_rows) {
      any_running = any_running || (!skipped(r.thread, skip_thread_name) && row_running(r.thread));
    }
    if (!any_running) {
      break;
    }
    for (const ThreadStopRow& r : stop_rows) {
      locate(state_text(r), 32, r.row);
    }
    // A plain timed wait: `pause` returns at once now that the run flag is clear.
    platform().clock.sleep(1.0);
  }

  // Wakes the monitor from its poll; it then gets up to 2 s to finish before the final states are
  // printed.
  state->stop.set();
  state->done.wait(2.0);
  for (const ThreadStopRow& r : stop_rows) {
    locate(state_text(r), 32, r.row);
  }
  if (usercontext.get() == "root") {
    journalctl_log("alle Prozesse beendet");
  }
}

}  // namespace damvex
