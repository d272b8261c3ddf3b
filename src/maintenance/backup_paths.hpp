#pragma once

#include <string>

namespace damvex {

// The backup and restore folders, below the file-system root, without a trailing "/".
std::string verzeichnis_backup();             // backup/ of the web root
std::string verzeichnis_backup_repository();  // backup/repository: the archives
std::string verzeichnis_backup_restore();     // /home/pi/files_to_restore: one staging folder per restore

}  // namespace damvex
