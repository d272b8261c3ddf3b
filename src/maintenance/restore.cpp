#include "maintenance/restore.hpp"

#include "foundation/files/file_helpers.hpp"
#include "maintenance/backup_paths.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::string dateiname_restore_pending() { return root_path("/home/pi/damvex_restore_pending.json"); }

bool restore_pending_marker_exists() { return check_file_exists(dateiname_restore_pending()); }

bool apply_pending_restore_early() { return false; }

RestoreMarker restore_backup(const std::string&) { throw Error(std::string(backup_noch_nicht_verfuegbar)); }

}  // namespace damvex
