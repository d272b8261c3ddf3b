#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/event.hpp"

namespace damvex {

// The run flag of every long-running worker thread; the start-up sets it
// (`hauptprogramm_ausfuehrung_beginnen`), `end_all_threads` clears it, and nothing sets it again.
extern RunFlag ausfuehrung_hauptprogramm;
void hauptprogramm_ausfuehrung_beginnen();

// Sets a thread's running flag for the life of the scope, however the thread ends.
class RunningFlagScope {
 public:
  explicit RunningFlagScope(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~RunningFlagScope() { flag_ = false; }
  RunningFlagScope(const RunningFlagScope&) = delete;
  RunningFlagScope& operator=(const RunningFlagScope&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// The body of a thread whose work is still to come: it holds its running flag, kicks its heartbeat
// every 30 s, far inside every heartbeat time-out, and ends when the run flag is cleared or `stop`
// is set. Failures go to the error log.
void stand_in_thread(std::atomic<bool>& running_flag, std::string_view heartbeat_key, const Event* stop = nullptr);

// Starts `body` as a detached background thread under `name` (the operating system shows the
// first 15 characters), so that it never holds up the end of the process. Whatever escapes the
// body is recorded in the error log; an escaping process end (a fake one, in tests) ends only
// the thread.
void start_thread(std::string name, std::function<void()> body);
// The name the calling thread was started under; none on the main thread and on threads that
// were not started through `start_thread`.
std::optional<std::string> current_thread_name();
// Names the calling thread as `start_thread` would, for a thread its owner started itself (a test
// running a thread body).
void set_current_thread_name(std::string name);
// Waits, in real time, until every thread started through `start_thread` has returned from its
// body. For tests and the simulator, which must not tear the platform down under a running
// thread; true when all have.
bool await_started_threads(double real_timeout_s = 10.0);

// The running flag of a background thread by its name ("sendmail_engine_thread_running"); none
// for a flag that no built module provides yet.
std::atomic<bool>* find_running_flag(std::string_view name);

// One row of the stop table: a thread waited for at the end, with its console row.
struct ThreadStopRow {
  std::string_view thread;
  int row;
};

// A thread's running flag under its name ("sendmail_engine_thread_running").
struct RunningFlagEntry {
  std::string_view name;
  std::atomic<bool>* flag;
};

// What the stop of the threads knows of the threads above this layer; the composition of the
// program registers it at start-up, before any thread starts.
struct ThreadTable {
  std::vector<RunningFlagEntry> running_flags;  // a thread without a row reads as "missing"
  std::vector<ThreadStopRow> stop_rows;         // waited for by `end_all_threads`, in console order
  // Sets the threads' stop events and wakes the threads that wait on something else than the run
  // flag; called right after the run flag is cleared.
  std::function<void()> stop_signals;
};
void set_thread_table(ThreadTable table);

// Stops every background thread: clears the run flag, sets the stop events (`stop_signals`)
// and waits at most `timeout_s` for the running flags of the stop table to clear. The thread
// named `skip_thread_name` (the caller itself) is not waited for. It never kills a thread.
void end_all_threads(std::optional<std::string> skip_thread_name = std::nullopt, double timeout_s = 60.0);

// The body of the monitor thread of `end_all_threads`: logs each row's end once, polling every
// `poll_s`, until `stop` is set, `timeout_s` has passed or no watched row runs any more.
void thread_status_monitor(const std::vector<ThreadStopRow>& rows, Event& stop, double timeout_s = 60.0,
                           std::optional<std::string> skip_thread_name = std::nullopt, double poll_s = 0.25);

}  // namespace damvex
