/*
 * Serves the `-restore` command line: it lists the archives, checks one, or replaces the web
 * root's data with one. A given name is compared first with the rollback set the live marker
 * points to, and only then looked up as a ZIP in the repository. An archive is unpacked by the
 * staging step, whose `restore_plan.json` and `files` folder drive both the check and the publish.
 * The publish moves the present data into a `cli-<id>` folder before the staged files move in, and
 * an exception makes `put_back` undo this from the two lists kept on the way.
 */
#include "maintenance/restore_cli.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "foundation/files/digests.hpp"
#include "foundation/files/json_members.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/process/process_end.hpp"
#include "foundation/process/process_table.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/backup_archive.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/restore_staging.hpp"
#include "maintenance/sha256.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace damvex {

// Set only after `_cli_restore_use` has returned, so a use that threw does not count as completed.
std::atomic<bool> restore_cli_use_completed{false};

namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

// With the id `ab12` the set is called `restore-rollback:ab12`. Check and use compare the whole
// text, so another id falls through to the archive lookup.
constexpr std::string_view rollback_set_prefix = "restore-rollback:";

// Case does not matter, so `A.ZIP` passes. The length test comes first because `size() - 4` would
// wrap around for a name of three characters or fewer.
bool has_zip_extension(const std::string& name) {
  return name.size() >= 4 && to_lower_ascii(name.substr(name.size() - 4)) == ".zip";
}

// Uses `lstat`, so a link counts as an entry even when its target is gone.
bool entry_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// `make_directories` returns the error number itself, with 0 for success, so `errno` is not
// consulted here.
void make_parents(const std::string& path) {
  const std::string parent = parent_of(path);
  if (const int err = make_directories(parent); err != 0) {
    throw RestoreSystemError("Verzeichnis " + parent + " nicht angelegt: " + std::strerror(err), err);
  }
}

// Removes a folder tree when the scope ends, however it ends.
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(std::string path) : path_(std::move(path)) {}
  ~RemovedAtEnd() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor,
    // which may be running while another exception unwinds.
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  // A copy would delete the folder at the end of its own life, while the original's scope still
  // uses it.
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

 private:
  std::string path_;
};

// `mkdtemp` writes the chosen name over the pattern in place, so the returned string is the folder
// that now exists. `errno` is saved before the message is built, since building it may change the
// value.
std::string private_check_folder() {
  std::string pattern = root_path(restore_check_folder_pattern);
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int err = errno;
    throw RestoreSystemError("Pruefverzeichnis in " + root_path("/var/tmp") + " nicht angelegt: " + std::strerror(err),
                             err);
  }
  return pattern;
}

// Local time with padded fields, so 7:09:02 appears as `07:09:02`. Fractions of a second are
// dropped here, although the list's sorting still uses them.
std::string modification_stamp(const struct stat& st) {
  const WallTime when{std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  const LocalTime t = platform().clock.local(when);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// What the publish put into the web root goes, the purged data comes back, and the web root is
// synced.
void put_back(const PurgedRestoreData& purged, const std::vector<std::string>& published) {
  const std::string webroot = restore_web_root();
  // Published files go first because they may occupy names the purged data needs. One that has
  // already vanished (ENOENT) is no error.
  for (auto it = published.rbegin(); it != published.rend(); ++it) {
    if (entry_at(*it) && ::unlink(it->c_str()) != 0 && errno != ENOENT) {
      throw RestoreSystemError("Datei " + *it + " nicht entfernt: " + std::strerror(errno), errno);
    }
  }
  // The web root is in the set from the start, so it is synced even when no entry had been moved.
  std::set<std::string> folders = {webroot};
  for (auto it = purged.moved.rbegin(); it != purged.moved.rend(); ++it) {
    const std::string to = webroot + "/" + *it;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
      // only the publish can have put something here: a folder it made for the archive's files
      std::error_code ec;
      stdfs::remove_all(to, ec);
      if (ec) {
        throw RestoreSystemError("Eintrag " + to + " nicht entfernt: " + ec.message(), ec.value());
      }
    }
    make_parents(to);
    move_restore_entry(purged.directory + "/" + *it, to);
    folders.insert(parent_of(to));
  }
  for (const std::string& folder : folders) {
    _fsync_directory(folder);
  }
  // Reached only when the listed entries are back and their folders synced. An exception before
  // this point leaves the folder in place, and the caller names it in its message.
  std::error_code ec;
  stdfs::remove_all(purged.directory, ec);
}

void print_usage(std::ostream& out) {
  out << "Aufruf:\n"
      << "  -restore -list\n"
      << "  -restore -check <Dateiname.zip>\n"
      << "  -restore -use <Dateiname.zip|restore-rollback:ID>\n";
}

}  // namespace

// Turns a bare file name into a repository path, or throws. The text is judged before the disk is
// touched: `sub/a.zip` has the base name `a.zip`, differs from it and is refused.
std::string _cli_restore_repository_file(const std::string& name) {
  if (trim(name).empty() || base_name(name) != name || name == "." || name == "..") {
    throw Error("Exakten Backup-Dateinamen ohne Pfadangabe verwenden");
  }
  if (!has_zip_extension(name)) {
    throw Error("Backupdatei muss die Endung .zip besitzen");
  }
  const std::filesystem::path repository = verzeichnis_backup_repository();
  const std::filesystem::path path = repository / name;
  if (!_restore_path_inside(path.string(), repository.string())) {
    throw Error("Backupdatei liegt ausserhalb des Backup-Repository");
  }
  struct stat st {};
  // `lstat` judges the entry itself, so a link is refused even when it leads to a regular ZIP.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error("Regulaere Backupdatei nicht gefunden: " + name);
  }
  return path.string();
}

// All or nothing: a single bad item, digest or unreadable JSON file gives none, and callers then
// behave as if no set existed. The copies are digested anew on each call, so the cost grows with
// the size of the set.
std::optional<CliRollbackSet> _cli_valid_restore_rollback() {
  try {
    const std::string marker_file = dateiname_backup_restore_marker();
    if (!regular_file_at(marker_file)) {
      return std::nullopt;
    }
    CliRollbackSet set;
    set.marker = _load_json_object(marker_file);
    const std::string state = marker_text(set.marker, "state");
    const std::string id = marker_text(set.marker, "restore_id");
    set.directory = marker_text(set.marker, "rollback_path");
    // The folder must bear the marker's id as its name. Ids starting with `cli-` are refused
    // because `_cli_purge_restore_data` puts its own folders, which have no `rollback_plan.json`
    // written here, under that prefix in the same parent.
    if ((state != "applying" && state != "rolling_back") || id.empty() || id.starts_with("cli-") ||
        base_name(set.directory) != id ||
        !_restore_path_inside(set.directory, verzeichnis_backup_restore_rollback())) {
      return std::nullopt;
    }
    const Json plan = _load_json_object(set.directory + "/rollback_plan.json");
    const auto files = plan.find("files");
    // The plan must carry the marker's id as well, so that a plan belonging to another restore is
    // not applied.
    if (marker_text(plan, "restore_id") != id || files == plan.end() || !files->is_array()) {
      return std::nullopt;
    }
    set.plan.restore_id = id;
    for (const Json& item : *files) {
      const std::optional<std::string> path = restore_plan_item_path(item);
      if (!path) {
        return std::nullopt;
      }
      RollbackItem entry{*path, json_flag_of(item, "existed", "rollback_plan.json").value_or(false),
                         marker_text(item, "sha256"), json_text_of(item, "link", "rollback_plan.json")};
      // Only an item that existed as a file has a copy to compare. A link is kept as text in the
      // plan, and a target that did not exist has nothing stored.
      if (entry.existed && !entry.link) {
        const std::string copy = set.directory + "/files/" + *path;
        if (!regular_file_at(copy) || !_restore_path_inside(copy, set.directory + "/files") ||
            !digests_equal(_sha256_file(copy), entry.sha256)) {
          return std::nullopt;
        }
      }
      set.plan.files.push_back(std::move(entry));
    }
    set.name = std::string(rollback_set_prefix) + id;
    return set;
  } catch (...) {
    // The catch-all must not swallow the end of the process and turn it into "no set".
    rethrow_if_process_ended();
    return std::nullopt;
  }
}

void _cli_restore_list(std::ostream& out) {
  const std::string repository = verzeichnis_backup_repository();
  out << "Verfuegbare Backups in " << repository << ":\n";
  struct Archive {
    struct stat st;
    std::string name;
  };
  std::vector<Archive> archives;
  // A repository that cannot be opened sets `ec`, the loop does not start and the list reads as
  // empty. An error on the way ends the walk and keeps the archives found so far.
  std::error_code ec;
  for (stdfs::directory_iterator it(repository, ec), end; !ec && it != end; it.increment(ec)) {
    Archive a{{}, it->path().filename().string()};
    if (has_zip_extension(a.name) && ::lstat(it->path().c_str(), &a.st) == 0 && S_ISREG(a.st.st_mode)) {
      archives.push_back(std::move(a));
    }
  }
  // Newest first. The whole key is compared in descending order, so with equal times `b.zip`
  // stands before `a.zip`.
  std::sort(archives.begin(), archives.end(), [](const Archive& x, const Archive& y) {
    const auto tx = std::tie(x.st.st_mtim.tv_sec, x.st.st_mtim.tv_nsec, x.name);
    const auto ty = std::tie(y.st.st_mtim.tv_sec, y.st.st_mtim.tv_nsec, y.name);
    return tx > ty;
  });
  if (archives.empty()) {
    out << "  (keine ZIP-Backups vorhanden)\n";
  }
  for (const Archive& a : archives) {
    out << "  " << a.name << "  (" << a.st.st_size << " Bytes, " << modification_stamp(a.st) << ")\n";
  }
  if (const std::optional<CliRollbackSet> set = _cli_valid_restore_rollback()) {
    out << "\nVorhandener Rollback-Aenderungsbestand:\n  " << set->name << "\n";
  }
}

void _cli_restore_check(const std::string& name, std::ostream& out) {
  if (const std::optional<CliRollbackSet> set = _cli_valid_restore_rollback(); set && set->name == name) {
    const auto existed = std::count_if(set->plan.files.begin(), set->plan.files.end(),
                                       [](const RollbackItem& i) { return i.existed; });
    out << "Rollback-Aenderungsbestand verwendbar: " << name << "\n"
        << "Gesicherte vorhandene Dateien: " << existed << "\n"
        << "Eintraege insgesamt: " << set->plan.files.size() << "\n"
        << "Integritaetspruefung: erfolgreich\n";
    return;
  }
  const std::string archive = _cli_restore_repository_file(name);
  const std::string folder = private_check_folder();
  // Stands before the staging call so that the folder also goes when staging throws on a bad
  // archive.
  const RemovedAtEnd removed(folder);
  const RestoreMarker marker = _prepare_restore_staging(archive, false, folder);
  const Json plan = _load_json_object(marker.staging_path + "/restore_plan.json");
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  // A named empty array lets the loop's conditional yield a reference. With a temporary in its
  // place the whole file list would be copied.
  const Json no_files = Json::array();
  const Json* files = json_array_of(plan, "files", "restore_plan.json");
  for (const Json& item : files != nullptr ? *files : no_files) {
    ++count;
    // A missing size counts as 0, and a negative one is raised to 0 before the cast, which would
    // otherwise turn -1 into 18446744073709551615.
    bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, json_whole_of(item, "size", "restore_plan.json").value_or(0)));
  }
  out << "Backupdatei in Ordnung und nutzbar: " << name << "\n"
      << "Format: " << (marker.legacy_without_manifest ? "Legacy-Backup ohne Manifest" : "Manifest Version 2") << "\n"
      << "Dateien: " << count << "\n"
      << "Entpackte Groesse: " << bytes << " Bytes\n";
}

// Clears the web root of what a backup covers by moving it aside, not deleting it. `purged` is
// filled as the work goes on instead of being returned, so that the caller still knows what was
// moved when this throws halfway.
void _cli_purge_restore_data(const std::string& restore_id, PurgedRestoreData& purged) {
  const std::string webroot = restore_web_root();
  const std::string sets = verzeichnis_backup_restore_rollback();
  purged.directory = sets + "/cli-" + restore_id;
  // An id containing a slash fails the name test: `a/b` gives the base name `b`, not `cli-a/b`.
  if (restore_id.empty() || !_restore_path_inside(purged.directory, sets) ||
      base_name(purged.directory) != "cli-" + restore_id) {
    throw RestoreContentError("Ungueltiger Rollback-Pfad");
  }
  std::error_code ec;
  // Leftovers under the same id go first, so the folder holds this run's entries only.
  stdfs::remove_all(purged.directory, ec);
  if (const int err = make_directories(purged.directory); err != 0) {
    throw RestoreSystemError("Verzeichnis " + purged.directory + " nicht angelegt: " + std::strerror(err), err);
  }
  const stdfs::path backup_folder = stdfs::weakly_canonical(webroot + "/backup", ec);
  // Entries keep their path relative to the web root inside the set; `put_back` relies on this to
  // find both ends of the move.
  const auto move_aside = [&](const std::string& relative) {
    const std::string to = purged.directory + "/" + relative;
    make_parents(to);
    move_restore_entry(webroot + "/" + relative, to);
    purged.moved.push_back(relative);
  };
  // Top-down, never through a link, never into the backups, in the order of the backup's walk:
  // each folder's files before its sub-folders, in name order, so that of two names equal under
  // case folding the one that no archive holds is the backup's (`held_under_case_folding`). What
  // no archive can ever hold stays where it is: no restore could bring it back. The tank folder
  // goes whole, but its files count among the names.
  std::vector<std::string> folders = {""};
  std::vector<std::string> candidates;
  while (!folders.empty()) {
    const std::string relative = folders.back();
    folders.pop_back();
    const std::string folder = relative.empty() ? webroot : webroot + "/" + relative;
    std::vector<std::string> names;
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    // The walk only collects names, so an unreadable folder stops the purge before anything has
    // left the web root.
    if (ec) {
      throw RestoreSystemError("Verzeichnis " + folder + " nicht lesbar: " + ec.message(), ec.value());
    }
    // The file system returns names in no fixed order, and the choice between names equal under
    // case folding depends on the order of the candidates.
    std::sort(names.begin(), names.end());
    std::vector<std::string> sub_folders;
    for (const std::string& name : names) {
      const std::string entry = relative.empty() ? name : relative + "/" + name;
      struct stat st {};
      // An entry that cannot be examined, for instance because it vanished after the listing, is
      // passed over.
      if (::lstat((webroot + "/" + entry).c_str(), &st) != 0) {
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        std::error_code dec;
        if ((stdfs::weakly_canonical(webroot + "/" + entry, dec) != backup_folder || dec) &&
            !is_reserved_backup_folder(entry)) {
          sub_folders.push_back(entry);
        }
      } else if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && is_managed_file_name(name) &&
                 !name_no_archive_holds(entry)) {
        candidates.push_back(entry);
      }
    }
    // The next folder is taken from the back, so they are added in reverse: for `a` and `b`, `b`
    // goes in first, and `a` with everything below it is walked before `b`.
    folders.insert(folders.end(), sub_folders.rbegin(), sub_folders.rend());
  }
  // Needs the complete list, since a name can clash with one found later; this is why moving
  // starts only after the walk. `held[i]` belongs to `candidates[i]`.
  const std::vector<bool> held = held_under_case_folding(candidates);
  std::set<std::string> touched = {webroot};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Files of the tank folder are left out here because the folder moves as a whole below,
    // including those that are not held.
    if (held[i] && !candidates[i].starts_with("damvex_fuellstand/")) {
      move_aside(candidates[i]);
      touched.insert(parent_of(webroot + "/" + candidates[i]));
    }
  }
  if (entry_at(webroot + "/damvex_fuellstand")) {
    move_aside("damvex_fuellstand");
  }
  // These are the folders that lost an entry. Without the sync a power loss could bring back the
  // old names.
  for (const std::string& folder : touched) {
    _fsync_directory(folder);
  }
}

// Replaces the web root's data by the staged files. It throws on any failure, after trying to
// restore the previous state.
void _cli_publish_staged_restore(const RestoreMarker& marker, std::ostream& out) {
  const Json plan = _load_json_object(marker.staging_path + "/restore_plan.json");
  const std::string webroot = restore_web_root();
  std::vector<std::string> paths;
  // The whole plan is judged before anything is moved.
  const Json no_files = Json::array();
  const Json* files = json_array_of(plan, "files", "restore_plan.json");
  for (const Json& item : files != nullptr ? *files : no_files) {
    const std::optional<std::string> path = restore_plan_item_path(item);
    if (!path) {
      throw RestoreContentError("Ungueltiger Pfad im Restore-Plan");
    }
    if (!restore_entry_inside(webroot + "/" + *path, webroot)) {
      throw RestoreContentError("Restore-Ziel ausserhalb Webverzeichnis: " + *path);
    }
    paths.push_back(*path);
  }
  PurgedRestoreData purged;
  std::vector<std::string> published;
  try {
    _cli_purge_restore_data(marker.restore_id, purged);
    std::set<std::string> folders = {webroot};
    for (const std::string& path : paths) {
      const std::string target = webroot + "/" + path;
      // Judged again because the purge has moved entries away and earlier rounds have created
      // folders since the first check.
      if (!restore_entry_inside(target, webroot)) {
        throw RestoreContentError("Restore-Ziel ausserhalb Webverzeichnis: " + path);
      }
      make_parents(target);
      move_restore_entry(marker.staging_path + "/files/" + path, target);
      published.push_back(target);
      folders.insert(parent_of(target));
    }
    for (const std::string& folder : folders) {
      _fsync_directory(folder);
    }
  } catch (...) {
    rethrow_if_process_ended();
    out << "Restore abgebrochen. Gepruefte Dateien bleiben zur Diagnose in: " << marker.staging_path << "\n";
    // An empty directory means the purge had not yet named its set, so there is nothing to bring
    // back.
    if (!purged.directory.empty()) {
      try {
        put_back(purged, published);
      } catch (...) {
        rethrow_if_process_ended();
        out << "KRITISCH: Rueckfuehrung fehlgeschlagen, Sicherung liegt in: " << purged.directory << "\n";
        out.flush();
        // Passes on the error of `put_back`, not the one that stopped the restore; the data moved
        // aside stays in the named folder. When `put_back` succeeds, the `throw` further down
        // passes on the original error.
        throw;
      }
      out << "Vorheriger Datenbestand wurde wiederhergestellt\n";
    }
    out.flush();
    throw;
  }
  // The new files are in place and their folders synced, so the old data can go. A failed removal
  // is ignored, as the restore itself has succeeded.
  std::error_code ec;
  stdfs::remove_all(purged.directory, ec);
}

void _cli_restore_use(const std::string& name, std::ostream& out) {
  if (const std::optional<CliRollbackSet> set = _cli_valid_restore_rollback(); set && set->name == name) {
    // The rollback comes before the marker is archived: if it throws, the marker stays live and
    // the same set can be named again, since applying it keeps its copies.
    _rollback_restore(set->directory);
    _archive_failed_restore_marker(set->marker, "Restore-Rueckrollsicherung manuell mit -restore -use angewendet");
    out << "Rollback-Aenderungsbestand angewendet: " << name << "\n";
    return;
  }
  // Any entry at the marker's path blocks an archive, even one that holds no valid set, because
  // `entry_at` does not read it.
  if (entry_at(dateiname_backup_restore_marker())) {
    throw RestoreStateRefused(
        "Aktiver Web-Restore vorhanden; nur die angezeigte Restore-Rueckrollsicherung kann manuell verwendet werden");
  }
  const std::string archive = _cli_restore_repository_file(name);
  const RestoreMarker marker = _prepare_restore_staging(archive, false);
  _cli_publish_staged_restore(marker, out);
  // Reached only after a successful publish; an exception leaves the staging folder standing.
  std::error_code ec;
  stdfs::remove_all(marker.staging_path, ec);
  out << "Backup vollstaendig wiederhergestellt: " << name << "\n";
}

// Returns false when the arguments are not a restore command, and true only for `-use`. List,
// check and wrong usage end the process here, the last with code 2; `-check` without a name is
// wrong usage too.
bool handle_restore_cli(bool pre_gpio, std::ostream& out) {
  const std::vector<std::string> args = program_arguments();
  if (args.empty() || args.front() != "-restore") {
    return false;
  }
  if (args.size() == 2 && args[1] == "-list") {
    _cli_restore_list(out);
    end_with(out, 0);
  }
  if (args.size() == 3 && args[1] == "-check") {
    _cli_restore_check(args[2], out);
    end_with(out, 0);
  }
  if (args.size() == 3 && args[1] == "-use") {
    // The work belongs to the call with `pre_gpio` set. A call without it, or one after a
    // completed use, changes nothing and still returns true.
    if (pre_gpio && !restore_cli_use_completed.load()) {
      _cli_restore_use(args[2], out);
      restore_cli_use_completed.store(true);
    }
    return true;
  }
  print_usage(out);
  end_with(out, 2);
}

}  // namespace damvex
