#include "maintenance/backup_sync.hpp"

namespace damvex {

BackupSyncResult backup_sync_now(std::string_view) { return {}; }

}  // namespace damvex
