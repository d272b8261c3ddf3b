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
};

// Inside a catch block: the failure being handled, of `writer` (the writing function's name).
void report_write_failure(std::string_view writer, LostWrite lost = LostWrite::rewritten_file);
// `writer` has written its file.
void write_succeeded(std::string_view writer);
// Forgets every failure told, as a fresh process knows none: for a process that runs one start
// after another (the tests).
void write_failures_forget();

}  // namespace damvex
