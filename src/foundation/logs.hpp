#pragma once

#include <source_location>
#include <string_view>

namespace damvex {

// The verbose log's caller tag for code that passes it explicitly: the start-up sequence and the
// main loop write as "Main".
struct CallerTag {
  std::string_view name;
};
inline constexpr CallerTag main_caller{"Main"};

// Journal line at a level ("debug", "info", "warning", "error", "critical", any case).
void journalctl_log(std::string_view message, std::string_view level = "info");
void attach_bootlog(std::string_view text, bool bootlog_time_message = true);
void attach_verboselog(std::string_view text, std::source_location where = std::source_location::current());
void attach_verboselog(std::string_view text, CallerTag caller);
// Inside a catch block: records the exception being handled; elsewhere it does nothing.
void attach_exception(std::source_location where = std::source_location::current());
void attach_updatelog(std::string_view text);
void attach_backuplog(std::string_view text);

}  // namespace damvex
