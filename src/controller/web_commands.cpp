#include "controller/web_commands.hpp"

#include <sys/stat.h>

#include "foundation/files/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/command_runner.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::string action_dateimuster() { return root_path("/var/www/html/action_*.json"); }

int clear_pending_action_files(std::string_view reason) {
  int deleted = 0;
  for (const std::string& file : list_files(action_dateimuster())) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      continue;  // picked up by the dispatcher meanwhile
    }
    const CommandResult r = run_cmd({"rm", "-f", "--", file});
    if (r.rc != 0) {
      attach_verboselog("[Action]: Tumkbspr fehlgeschlagen datei=" + file + ": " + r.err);
      continue;
    }
    ++deleted;
  }
  if (deleted > 0) {
    attach_verboselog("[Action]: " + std::to_string(deleted) + " Action-Datei(en) geloescht grund=" + std::string(reason));
  }
  return deleted;
}

// Least form until the dispatcher is built.
bool action_dateien_verarbeiten() { return false; }

}  // namespace damvex
