/*
 * Makes the folders of backups, uploads and restores real folders and closes their contents to
 * other users. The start-up run goes from the backup folder down, because the repository and the
 * upload folder lie in it and are not tried once it fails. The repository and the restore roots
 * pass keep_folder_in_place before anything in them is sealed, so the walk does not begin at a
 * link or a file. Failures at single entries are logged and the run goes on with the next one.
 */
#include "maintenance/backup_places.hpp"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/logs/user_accounts.hpp"
#include "maintenance/backup_paths.hpp"
#include "platform/errors.hpp"
#include "tank/tank_store.hpp"

namespace damvex {

namespace stdfs = std::filesystem;

namespace {

// Expects a mode from lstat; one from stat would describe a link's target and never name the link.
std::string kind_of_entry(mode_t mode) {
  if (S_ISLNK(mode)) {
    return "Link";
  }
  if (S_ISFIFO(mode)) {
    return "FIFO";
  }
  if (S_ISREG(mode)) {
    return "Datei";
  }
  return "keine Datei";
}

// The folders of a restore's sets below one of the two roots, and their files, at most this deep:
// a set holds the web root's tree, which is shallow.
constexpr int sealed_tree_max_depth = 16;

// The root counts as depth 0, so a folder at depth 16 is still sealed itself but no longer listed.
void seal_tree(const std::string& folder, int depth) {
  seal_backup_entry(folder, backup_secret_folder_mode);
  if (depth >= sealed_tree_max_depth) {
    return;
  }
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // The status of the entry itself, so a link to a folder is neither descended into nor sealed.
    const stdfs::file_status st = it->symlink_status(sec);
    if (sec) {
      continue;
    }
    // A file is touched when others hold any right on it: one with 0644 is set to 0640, one with
    // 0640 is passed over.
    if (stdfs::is_directory(st)) {
      seal_tree(it->path().string(), depth + 1);
    } else if (stdfs::is_regular_file(st) && (st.permissions() & stdfs::perms::others_all) != stdfs::perms::none) {
      // The folder carries the group; a file needs only its mode, and a set of thousands of
      // files costs no command each.
      set_file_mode(it->path().string(), backup_secret_file_mode);
    }
  }
}

}  // namespace

bool keep_folder_in_place(const std::string& path, mode_t mode, std::string_view role) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    // The web server's user (or pi in /home/pi) can put anything here; what stands there is kept
    // for a look, never followed.
    const std::optional<std::string> kept = keep_damaged_file(path);
    if (!kept) {
      attach_bootlog(std::string(role) + " " + path + " ist kein Verzeichnis (" + kind_of_entry(st.st_mode) +
                     ") und nicht beiseitezulegen; es bleibt bis zum Neustart ungenutzt");
      return false;
    }
    // st still describes the entry that was moved away, which is what the message is about.
    attach_bootlog(std::string(role) + " " + path + " war kein Verzeichnis (" + kind_of_entry(st.st_mode) +
                   "), beiseitegelegt als " + *kept);
  }
  // Also reached when an entry was just moved aside and left its name free. A folder that already
  // stands here skips the block and keeps its mode.
  if (::lstat(path.c_str(), &st) != 0) {
    if (const int err = make_directories(path, mode); err != 0) {
      attach_bootlog(std::string(role) + " " + path + " nicht angelegt: " + std::strerror(err));
      return false;
    }
    // The folder must end up with exactly this mode, whatever its creation left of it. A failure
    // is only logged, because the folder can still be used.
    if (const int err = set_file_mode(path, mode); err != 0) {
      attach_bootlog(std::string(role) + " " + path + ": Rechte nicht gesetzt: " + std::strerror(err));
    }
  }
  // Looks at the name again, since others can change it between the steps above.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !folder_reached_without_link(path + "/.")) {
    attach_bootlog(std::string(role) + " " + path + " ist nicht ohne Link erreichbar; es bleibt ungenutzt");
    return false;
  }
  return true;
}

void seal_backup_entry(const std::string& path, mode_t mode) {
  struct stat st {};
  // Links, FIFOs and vanished entries are passed over without a log line.
  if (::lstat(path.c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    return;
  }
  // The mask takes in the setuid, setgid and sticky bits, so 02750 differs from 0750 and is set
  // anew.
  if ((st.st_mode & 07777) != mode) {
    if (const int err = set_file_mode(path, mode); err != 0) {
      attach_verboselog("Rechte von " + path + " nicht gesetzt: " + std::strerror(err));
    }
  }
  const std::optional<unsigned> web_group = group_id_of(config_file_group);
  // When the group cannot be looked up, the hand-over is tried all the same.
  if (!web_group || st.st_gid != *web_group) {
    hand_config_file_to_web_group(path);
  }
}

void prepare_backup_places() {
  try {
    if (!keep_folder_in_place(verzeichnis_backup(), 0755, "Backup-Ordner")) {
      return;
    }
    if (keep_folder_in_place(verzeichnis_backup_repository(), backup_secret_folder_mode, "Backup-Repository")) {
      const std::string repository = verzeichnis_backup_repository();
      seal_backup_entry(repository, backup_secret_folder_mode);
      std::error_code ec;
      for (stdfs::directory_iterator it(repository, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // The status call stands first in the condition, so sec already holds its outcome when it
        // is tested.
        if (stdfs::is_regular_file(it->symlink_status(sec)) && !sec) {
          seal_backup_entry(it->path().string(), backup_secret_file_mode);
        }
      }
    }
    keep_folder_in_place(verzeichnis_backup_upload(), 0755, "Backup-Upload-Ordner");
    for (const std::string& root : {verzeichnis_backup_restore(), verzeichnis_backup_restore_rollback()}) {
      struct stat st {};
      if (::lstat(root.c_str(), &st) != 0) {
        continue;  // made by the first restore that needs it
      }
      if (keep_folder_in_place(root, backup_secret_folder_mode, "Restore-Ordner")) {
        seal_tree(root, 0);
      }
    }
  } catch (...) {
    // Stands before the logging, so what it rethrows leaves this function instead of being
    // swallowed.
    rethrow_if_process_ended();
    attach_exception();
  }
}

}  // namespace damvex
