#include "maintenance/upload_import.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/text/session_facts.hpp"
#include "maintenance/backup_archive.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/backup_places.hpp"
#include "platform/errors.hpp"

namespace damvex {

namespace {

constexpr const char* upload_pattern = "backup_*.zip";

// A folder itself, reached without a link on the way below the web root.
bool real_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && folder_reached_without_link(path + "/.");
}

std::vector<std::string> uploaded_archives(const std::string& upload) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(upload, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (::fnmatch(upload_pattern, name.c_str(), FNM_PERIOD) == 0) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void add_to_repository() {
  const std::string upload = verzeichnis_backup_upload();
  const std::string repository = verzeichnis_backup_repository();
  // After a data reset the repository is missing until the next backup; an upload is taken in
  // all the same.
  if (!keep_folder_in_place(verzeichnis_backup(), 0755, "Backup-Ordner") || !real_folder(upload) ||
      !keep_folder_in_place(repository, backup_secret_folder_mode, "Backup-Repository")) {
    throw Error("Backup-Upload nicht uebernommen: " + upload + " oder " + repository + " ist kein Verzeichnis");
  }
  const std::string user = usercontext.get();
  // The archives hold the settings with every secret: the web server's group may read them, as
  // it reads the settings file, nobody else.
  const std::string owner = user + ":" + config_file_group;
  chown_file(owner, repository);
  set_file_mode(repository, backup_secret_folder_mode);
  for (const std::string& name : uploaded_archives(upload)) {
    const std::string path = upload + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      attach_verboselog("[Backup-Upload]: keine regulaere Datei, uebersprungen: " + name);
      continue;
    }
    // Mode and owner through a checked descriptor: a hard link here (or a name swapped for one
    // since the look) names a file elsewhere, which keeps both and is not taken in.
    if (const int err = set_file_mode(path, backup_secret_file_mode); err != 0) {
      attach_verboselog("[Backup-Upload]: " +
                        (err == EMLINK ? hard_link_reason(std::max<nlink_t>(st.st_nlink, 2)) : std::string(std::strerror(err))) +
                        ", uebersprungen: " + name);
      continue;
    }
    if (const CommandResult owned = chown_file(owner, path); owned.rc != 0) {
      attach_verboselog("[Backup-Upload]: " + owned.err + ", uebersprungen: " + name);
      continue;
    }
    move_rename_file(path, repository + "/" + name);
  }
  if (uploaded_archives(upload).empty()) {
    delete_file(upload + "/*.*");
  }
  rename_backup_files(repository);
}

}  // namespace damvex
