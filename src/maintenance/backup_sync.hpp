#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace damvex {

// What one synchronisation of the repository with the backup server did.
struct BackupSyncResult {
  std::vector<std::string> synchronisiert;        // names copied to the server
  std::vector<std::string> nicht_synchronisiert;  // entries that failed, with their reason
};

// Runs one synchronisation (`create_backupfile` passes "sync_now"); never raises. Until the
// synchronisation over SFTP and FTP is built, no server is reached and both lists are empty.
BackupSyncResult backup_sync_now(std::string_view action);

}  // namespace damvex
