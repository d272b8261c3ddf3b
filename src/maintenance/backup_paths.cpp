/*
 * Builds the backup and restore folder paths anew at each call, the repository and upload folder
 * from the backup folder's path, which relies on webserver_dateipfad ending in "/" since no
 * separator is added here.
 */
#include "maintenance/backup_paths.hpp"

#include "foundation/settings/config_document.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::string verzeichnis_backup() { return webserver_dateipfad() + "backup"; }
std::string verzeichnis_backup_repository() { return verzeichnis_backup() + "/repository"; }
std::string verzeichnis_backup_upload() { return verzeichnis_backup() + "/upload"; }
std::string verzeichnis_backup_restore() { return root_path("/home/pi/files_to_restore"); }
std::string verzeichnis_backup_restore_rollback() { return root_path("/home/pi/files_to_restore_rollback"); }
std::string programm_self_file_pfad() { return root_path("/home/pi/"); }

}  // namespace damvex
