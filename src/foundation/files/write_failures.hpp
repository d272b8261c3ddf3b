#pragma once

#include <string_view>


// The writers of the minute loop keep the last whole file when theirs cannot be written (a full
// card, a file system gone read-only), and the loop goes on controlling the dehumidifier. Such a
// failure is told once per kind, the writer and its reason, not at every minute: to the error log
// and the journal (`attach_exception`) and to the boot log, each as far as it can take a line.
// Once the writer has written again, a later failure is told again.

namespace damvex {

// What a failed write costs, as the boot-log line tells it.
enum class LostWrite {
  // A file rewritten whole: the last whole one stays, and the next good write brings it back.
  rewritten_file,
  // A line appended to a data file: it is lost, and so is every line until an append succeeds.
  appended_line,
  // A mail for the queue: it is lost, and so is every mail until one is queued again.
  queued_mail,
  // A round of a thread's loop: what it had still to do is lost, and the thread goes on with its
  // next round.
  thread_round,
};

// Inside a catch block: the failure being handled, of `writer` (the writing function's name).
// Whether it was told now (false: this kind was told before and has not been written since).
bool report_write_failure(std::string_view writer, LostWrite lost = LostWrite::rewritten_file);
// `writer` has written its file.
void write_succeeded(std::string_view writer);
// Inside a catch block: the failure that ended a round of `thread`, told once per kind with the
// thread's verbose line ("[<thread>]: exception <type>: <text>"); the end of the process passes on.
void report_round_failure(std::string_view thread);

// One round of a thread's loop, named `thread`: a failure that escapes `round` is told once per
// kind (`report_write_failure`) and the caller goes on with its next round, so that no file of
// the thread's own, nor anything else a round meets, ends the thread; the watchdog stays for a
// thread that hangs. A round that runs through lets a later failure be told again. The end of the
// process passes on. Whether the round ran through.
template <class Round>
bool run_thread_round(std::string_view thread, Round&& round) {
  try {
    round();
  } catch (...) {
    report_round_failure(thread);
    return false;
  }
  write_succeeded(thread);
  return true;
}

// Forgets every failure told, as a fresh process knows none: for a process that runs one start
// after another (the tests).
void write_failures_forget();

}  // namespace damvex
