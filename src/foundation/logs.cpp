#include "foundation/logs.hpp"

namespace damvex {

void journalctl_log(std::string_view, std::string_view) {}
void attach_bootlog(std::string_view, bool) {}
void attach_verboselog(std::string_view, std::source_location) {}
void attach_verboselog(std::string_view, CallerTag) {}
void attach_exception(std::source_location) {}
void attach_updatelog(std::string_view) {}
void attach_backuplog(std::string_view) {}

}  // namespace damvex
