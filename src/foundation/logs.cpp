// Least form of the program logs: the lines reach their files, without repair, rotation, folding
// or tags. The full module replaces these bodies.
#include "foundation/logs.hpp"

#include <fstream>
#include <iostream>
#include <string>

#include "controller/clock.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {
// The file is opened for each line and closed on return, which flushes it. A stream that cannot
// open raises no exception by default, so the line is then dropped and the caller goes on.
void append_line(const std::string& device_path, const std::string& line) {
  std::ofstream out(root_path(device_path), std::ios::app | std::ios::binary);
  out << line << '\n';
}
std::string stamp() { return clock_values().bootlog_zeit_localtime_text; }
}  // namespace

// The level has no effect here; std::endl flushes, so each message leaves the process at once.
void journalctl_log(std::string_view message, std::string_view) { std::cout << message << std::endl; }
// Without the time message the text is written bare, with no stamp or colon before it.
void attach_bootlog(std::string_view text, bool bootlog_time_message) {
  append_line("/var/www/html/bootlog.log", bootlog_time_message ? stamp() + ": " + std::string(text) : std::string(text));
}
// The default argument is evaluated at the call, so the tag names the calling function.
void attach_verboselog(std::string_view text, std::source_location where) {
  append_line("/var/www/html/verbose.log", stamp() + ": [" + where.function_name() + "] " + std::string(text));
}
void attach_verboselog(std::string_view text, CallerTag caller) {
  append_line("/var/www/html/verbose.log", stamp() + ": [" + std::string(caller.name) + "] " + std::string(text));
}
void attach_exception(std::source_location) {}
void attach_updatelog(std::string_view text) { append_line("/var/www/html/update.log", stamp() + ": [Updatelog]: " + std::string(text)); }
void attach_backuplog(std::string_view text) { append_line("/var/www/html/backup.log", stamp() + ": [Backuplog]: " + std::string(text)); }

}  // namespace damvex
