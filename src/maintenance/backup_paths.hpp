#pragma once

#include <string>
#include <string_view>

namespace damvex {

// The backup and restore folders, below the file-system root, without a trailing "/".
std::string verzeichnis_backup();             // backup/ of the web root
std::string verzeichnis_backup_repository();  // backup/repository: the archives
std::string verzeichnis_backup_upload();      // backup/upload: where the front end puts uploaded archives
std::string verzeichnis_backup_restore();     // /home/pi/files_to_restore: one staging folder per restore
std::string verzeichnis_backup_restore_rollback();  // /home/pi/files_to_restore_rollback: one rollback set per restore
std::string programm_self_file_pfad();        // /home/pi/: the program's folder, ending in "/"

}  // namespace damvex
