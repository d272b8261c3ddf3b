#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// The places where the backups, uploads and restores keep their folders: the web root's `backup`
// with its repository and upload folder, which the web server's user can write, and the restore's
// staging and rollback roots in /home/pi and /var/tmp. What stands there in place of a folder is
// moved aside; the archives and the restore's copies hold the owner's secrets and are kept from
// every user but root and the web server's group.

namespace damvex {

// Mode of everything that holds a copy of the settings: archives, uploads taken in, staged and
// rollback files (as the settings file), and of the folders that hold them.
inline constexpr mode_t backup_secret_file_mode = 0640;
inline constexpr mode_t backup_secret_folder_mode = 0750;

// Makes `path` a real folder, reached without a link below its folder that others can write. A
// file, link or FIFO standing at its name is first kept under `keep_damaged_file`'s name beside
// it, with a boot-log line. A new folder gets exactly `mode`. False, with a boot-log line, when
// no folder can stand there; the caller then goes on without it.
bool keep_folder_in_place(const std::string& path, mode_t mode, std::string_view role);

// Gives a file or folder the secret mode (through a descriptor, never following a link) and the
// web server's group, as the settings file has them.
void seal_backup_entry(const std::string& path, mode_t mode);

// At start-up: the backup folder, repository and upload folder are made real folders where
// something else stands, and existing archives, rollback sets and staging folders get the
// secret modes. Never throws; what cannot be mended is told and left.
void prepare_backup_places();

}  // namespace damvex
