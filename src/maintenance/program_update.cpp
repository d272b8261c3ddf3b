#include "maintenance/program_update.hpp"

#include "foundation/files/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::atomic<bool> programm_update_thread_running{false};
Event programm_update_stop_event;

// Least form: only the program file has a staged form so far.
bool implement_upgrade() {
  const std::string target = root_path("/home/pi/damvexkern.sh");
  const std::string staged = target + ".~update";
  if (!check_file_exists(staged)) {
    return false;
  }
  const CommandResult replaced = os_replace_file(staged, target);
  if (replaced.rc != 0) {
    const std::string line = target + " konnte nicht aktualisiert werden: " + replaced.err;
    attach_updatelog(line);
    attach_verboselog(line);
    return false;
  }
  chown_file("pi", target);
  chmod_file(target, "+x");
  const std::string line = target + " aktualisiert";
  attach_bootlog(line);
  attach_updatelog(line);
  attach_verboselog(line);
  return true;
}

std::optional<std::string> detect_pending_program_update_version() { return std::nullopt; }

int cleanup_update_part_files() { return 0; }

}  // namespace damvex
