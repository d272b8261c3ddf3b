#include "maintenance/backup_archive.hpp"

#include <string>

#include "foundation/process/system_watchdog.hpp"
#include "maintenance/backup_paths.hpp"
#include "platform/errors.hpp"

namespace damvex {

void create_backupfile() {
  const MainWatchdogBlockScope block(backup_watchdog_block_reason);
  throw Error(std::string(backup_noch_nicht_verfuegbar));
}

}  // namespace damvex
