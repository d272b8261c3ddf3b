#pragma once

#include <string_view>

namespace damvex {

// The reason of the main loop's permitted block while a backup is made. The synchronisation to
// the backup server can outlast the system watchdog's limit for the main loop, so the block
// covers the whole backup, whoever calls it.
inline constexpr std::string_view backup_watchdog_block_reason = "Backup";

// Makes a backup archive of the web root's managed files in the repository, renames and prunes
// the archives by retention class and synchronises the repository to the backup server when one
// is switched on. Declares the main loop's permitted block for its whole run; its errors reach the
// caller. Until backups are built it refuses.
void create_backupfile();

}  // namespace damvex
