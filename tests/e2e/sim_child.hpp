#pragma once

#include <optional>
#include <string>
#include <vector>

// The simulator run as a child process over a test's root, as the start-up and the whole program
// run only in a process of their own: their threads outlive any in-process test.

namespace damvex::testing {

struct SimRun {
  int exit_code = -1;  // minus the signal number when a signal ended it
  std::string out;     // standard output (the journal, the minute lines)
  std::string err;     // standard error
  std::vector<std::string> trace;

  // Trace lines whose event (the text after the time stamp) begins with `prefix`.
  std::vector<std::string> events(const std::string& prefix) const;
  // The time stamp of the first trace line whose event begins with `prefix`; none without one.
  std::optional<double> first(const std::string& prefix) const;
  bool has(const std::string& prefix) const { return first(prefix).has_value(); }
};

// The event of a trace line and its time stamp.
std::string trace_event(const std::string& line);
double trace_time(const std::string& line);
// The minute of a minute line ("minute 09:18 ...") as minutes after 09:00.
int minute_after_nine(const std::string& line);

// Runs the simulator on `root` with its options (--root and --trace are added) and waits for it.
// A report of the event-time guard (a thread that blocked outside the clock) fails the test. With
// a `wrapper`, its words come first and the simulator's command line follows as their arguments.
SimRun run_simulator(const std::string& root, const std::vector<std::string>& options,
                     const std::vector<std::string>& wrapper = {});

// Options of a short run in event time, starting 10 s before a full minute.
std::vector<std::string> event_run(std::vector<std::string> more = {});

// The options with a mail account of the owner, so that the mail engine keeps the queue (offline,
// it sends nothing).
std::vector<std::string> with_mail_account(std::vector<std::string> options);

}  // namespace damvex::testing
