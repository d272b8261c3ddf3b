/*
 * Applies a prepared restore at program start, or undoes one that was cut short, steered by the
 * state in the marker file. Staged files are checked against the plan, the present files are
 * copied to a rollback folder, and each staged file is renamed over its target while the marker
 * goes from prepared over applying to completed. If that fails once the rollback folder is ready,
 * the copies are published back and the marker is archived as failed. The marker is written before
 * the step it announces, because the next start goes by it.
 */
#include "maintenance/restore_apply.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>

#include "foundation/device/browser_presence.hpp"
#include "foundation/files/digests.hpp"
#include "foundation/files/json_members.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/planted_entries.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/logs/user_accounts.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/backup_archive.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/backup_places.hpp"
#include "maintenance/sha256.hpp"
#include "network/wlan_scan.hpp"
#include "platform/platform.hpp"
#include "plugs/plug_registry.hpp"
#include "platform/processes.hpp"

namespace damvex {

namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// An error on either side counts as "not the same". strictly_inside can bear that, since
// _restore_path_inside has by then refused a path it could not resolve.
bool same_place(const std::string& a, const std::string& b) {
  std::error_code ec1;
  std::error_code ec2;
  const stdfs::path ra = stdfs::weakly_canonical(a, ec1);
  const stdfs::path rb = stdfs::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ra == rb;
}

// The root itself is refused because callers hand the path to a recursive delete. A marker whose
// staging path is the restore folder, or "<folder>/x/..", which resolves to it, would otherwise
// take every staged restore along.
bool strictly_inside(const std::string& path, const std::string& root) {
  return _restore_path_inside(path, root) && !same_place(path, root);
}

// Looks at the entry itself and not at what a link leads to. Any error of lstat, not just a
// missing file, gives exists = false, so callers test that before they use the mode.
struct stat lstat_of(const std::string& path, bool& exists) {
  struct stat st {};
  exists = ::lstat(path.c_str(), &st) == 0;
  return st;
}

// Removes a file or link at `path`; false when nothing stood there.
bool remove_entry(const std::string& path) {
  bool exists = false;
  const struct stat st = lstat_of(path, exists);
  // A folder is left standing and reported like a missing entry, so callers must not take false to
  // mean that the name is free.
  if (!exists || S_ISDIR(st.st_mode)) {
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    // The entry may vanish between lstat and unlink; the result is then the same as if nothing had
    // stood there.
    if (errno == ENOENT) {
      return false;
    }
    restore_system_failure("Datei " + path + " nicht entfernt", errno);
  }
  return true;
}

// For leftovers whose removal must not decide over the start: errors are dropped. A link inside
// the tree is removed as a link, and what it leads to stays.
void remove_tree_quietly(const std::string& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
}

// Streams the regular file `source` (opened without following a link at its name) into `target`,
// created afresh with `mode`; `finish` sees the new file's descriptor before it is synced. The
// digest of the bytes copied.
std::string copy_streamed(const std::string& source, const std::string& target, mode_t mode,
                          const std::function<void(int fd, const struct stat& source)>& finish) {
  struct stat st {};
  UniqueFd in;
  // The opener's error is passed on as RestoreSystemError with its code, so that the journal names
  // a file operation as the cause and not the archive.
  try {
    in = open_file_to_read(source, st);
  } catch (const Error& e) {
    throw RestoreSystemError(e.what(), e.code());
  }
  if (!S_ISREG(st.st_mode)) {
    throw RestoreSystemError("Datei nicht lesbar: " + source + ": " + std::string(not_regular_file_reason));
  }
  UniqueFd out = create_file_afresh(target, mode);
  if (!out) {
    restore_system_failure("Datei " + target + " nicht angelegt", errno);
  }
  Sha256Stream digest;
  std::vector<char> chunk(read_chunk_for(static_cast<std::uint64_t>(st.st_size)));
  for (;;) {
    const ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
    // A read interrupted by a signal has delivered nothing and is simply repeated; any other error
    // ends the copy with the target incomplete, which is why _publish_restore_file copies into a
    // temporary.
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      restore_system_failure("Datei " + source + " nicht lesbar", errno);
    }
    if (n == 0) {
      break;
    }
    const std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
    if (const int err = platform().fs.write(out.get(), piece); err != 0) {
      restore_system_failure("Datei " + target + " nicht geschrieben", err);
    }
    // The digest covers the very bytes handed to the target. A caller that compares it also
    // notices a source changed after an earlier check, without reading the file a second time.
    digest.update(piece);
  }
  // Runs after the last write, because a later write would renew the modification time set here,
  // and before the sync, so that owner, mode and times reach the disk with the content.
  if (finish) {
    finish(out.get(), st);
  }
  if (const int err = platform().fs.sync_file(out.get()); err != 0) {
    restore_system_failure("Datei " + target + " nicht synchronisiert", err);
  }
  return digest.hex();
}

void remove_marker_and_sync() {
  const std::string marker = dateiname_backup_restore_marker();
  // The folder is synced only when an entry went. Without the sync a power cut could bring the
  // marker back, and the next start would act on it again.
  if (remove_entry(marker)) {
    _fsync_directory(parent_of(marker));
  }
}

// A state that is no string is given as its JSON text, so 3 becomes "3" and null becomes "null".
// Like the empty text for a missing state, neither matches a known state;
// apply_pending_restore_early then archives the marker and can name what it found.
std::string marker_state_text(const Json& marker) {
  const auto state = marker.find("state");
  if (state == marker.end()) {
    return "";
  }
  return state->is_string() ? state->get<std::string>() : state->dump();
}

}  // namespace

// Final slashes go, so "/srv/web//" becomes "/srv/web", while a lone "/" stays. Callers append "/"
// themselves, and restore_created_target_mode compares the result with a parent folder as plain
// text.
std::string restore_web_root() {
  std::string root = webserver_dateipfad();
  while (root.size() > 1 && root.back() == '/') {
    root.pop_back();
  }
  return root;
}

// The parent is judged, not the entry: a target that is itself a link may lead out of the root,
// yet the publish replaces the link and never writes through it. A path ending in "/" has no file
// name and is refused.
bool restore_entry_inside(const std::string& path, const std::string& root) {
  return !stdfs::path(path).filename().empty() && _restore_path_inside(parent_of(path), root);
}

std::optional<std::string> restore_plan_item_path(const Json& item) {
  if (!item.is_object()) {
    return std::nullopt;
  }
  const auto path = item.find("path");
  if (path == item.end() || !path->is_string()) {
    return std::nullopt;
  }
  const std::string text = path->get<std::string>();
  const std::optional<std::string> canonical = _safe_restore_member_name(text);
  // A name that would have to be changed to become canonical is refused instead of corrected, so
  // the path that was checked is letter for letter the path that is used.
  if (!canonical || *canonical != text) {
    return std::nullopt;
  }
  return text;
}

// The names are relative to the web root, in the form of plan paths: below "/srv/web/",
// "/srv/web/tmp/a.json" gives "tmp/a.json". A file that lies elsewhere is left out. The same list
// feeds the rollback copies and the cleanup, so what the cleanup deletes can be put back.
std::vector<std::string> restore_transient_files() {
  std::vector<std::string> names;
  const std::string root = restore_web_root() + "/";
  for (const std::string& file : {ConfigFileNameJson_tmp(), dateiname_browser_online()}) {
    if (file.starts_with(root)) {
      names.push_back(file.substr(root.size()));
    }
  }
  return names;
}

// An entry takes one of three forms: existed = false alone, for a target to delete on rollback;
// existed with "link", for a link to make again; existed with "sha256", for a copy to publish.
// _rollback_restore chooses its step by the same members.
nlohmann::ordered_json rollback_plan_json(const RollbackPlan& plan) {
  Json files = Json::array();
  for (const RollbackItem& item : plan.files) {
    Json entry = {{"existed", item.existed}};
    if (item.link) {
      entry["link"] = *item.link;
    }
    entry["path"] = item.path;
    if (item.existed && !item.link) {
      entry["sha256"] = item.sha256;
    }
    files.push_back(std::move(entry));
  }
  return {{"files", std::move(files)}, {"restore_id", plan.restore_id}, {"schema_version", restore_schema_version}};
}

void _fsync_directory(const std::string& path) {
  if (const int err = platform().fs.sync_directory(path); err != 0) {
    restore_system_failure("Verzeichnis " + path + " nicht synchronisiert", err);
  }
}

// A missing text comes back empty, so callers that need a path or an id must test for the empty
// text before they build on it.
std::string marker_text(const nlohmann::ordered_json& marker, std::string_view key) {
  return json_text_of(marker, key, "damvex_restore_pending.json").value_or("");
}

void write_restore_marker(const nlohmann::ordered_json& marker) {
  write_restore_json(dateiname_backup_restore_marker(), marker);
}

// Each run of other characters becomes one "_": "a//b c" gives "a_b_c". A slash cannot survive, so
// the result stays a single file name. What is kept is ASCII, so the cut at 80 splits no
// character. An empty id gives an empty suffix, for which the caller puts in the time.
std::string failed_marker_suffix(std::string_view restore_id) {
  std::string suffix;
  bool in_run = false;
  for (const char c : restore_id) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-';
    if (kept) {
      suffix += c;
      in_run = false;
    } else if (!in_run) {
      suffix += '_';
      in_run = true;
    }
  }
  return suffix.substr(0, 80);
}

VerifiedRestorePlan _load_and_verify_restore_plan(const nlohmann::ordered_json& marker) {
  const std::string staging = marker_text(marker, "staging_path");
  // The path comes from a file and is later deleted as a whole tree, so it must lie below the
  // restore folder before anything under it is read.
  if (staging.empty() || !strictly_inside(staging, verzeichnis_backup_restore())) {
    throw RestoreContentError("Restore-Marker enthaelt ungueltigen Staging-Pfad");
  }
  VerifiedRestorePlan verified;
  verified.staging_directory = staging;
  verified.files_directory = staging + "/files";
  const std::string plan_file = staging + "/restore_plan.json";
  bool exists = false;
  const struct stat st = lstat_of(plan_file, exists);
  // A link in place of the plan counts as missing, since lstat does not follow it.
  if (!exists || !S_ISREG(st.st_mode)) {
    throw RestoreFileMissing("Restore-Plan fehlt");
  }
  // One read serves digest and parse, so the plan checked is the plan used.
  std::string reason;
  const std::optional<std::string> text = read_file_text(plan_file, &reason, restore_json_read_cap);
  if (!text) {
    throw RestoreSystemError(plan_file + ": " + reason);
  }
  if (!digests_equal(sha256_hex(*text), marker_text(marker, "plan_sha256"))) {
    throw RestoreContentError("Restore-Plan wurde nach Vorbereitung veraendert");
  }
  verified.plan = parse_restore_json_object(*text, plan_file);
  const auto plan_id = verified.plan.find("restore_id");
  const auto marker_id = marker.find("restore_id");
  // The JSON values themselves are compared, so the number 5 and the text "5" do not match.
  if (plan_id == verified.plan.end() || marker_id == marker.end() || *plan_id != *marker_id) {
    throw RestoreContentError("Restore-ID in Marker und Plan stimmt nicht ueberein");
  }
  const auto files = verified.plan.find("files");
  if (files == verified.plan.end() || !files->is_array() || files->empty()) {
    throw RestoreContentError("Restore-Plan enthaelt keine Dateien");
  }
  for (const Json& item : *files) {
    const std::optional<std::string> path = restore_plan_item_path(item);
    if (!path) {
      throw RestoreContentError("Ungueltiger Pfad im Restore-Plan");
    }
    const std::string staged = verified.files_directory + "/" + *path;
    bool staged_exists = false;
    const struct stat sst = lstat_of(staged, staged_exists);
    // lstat rules out a link as the last component only. The resolved path is tested as well,
    // because a folder on the way could be a link that leads out of the staging folder.
    if (!staged_exists || !S_ISREG(sst.st_mode) || !_restore_path_inside(staged, verified.files_directory)) {
      throw RestoreContentError("Staging-Datei fehlt oder ist unsicher: " + *path);
    }
    const auto size = item.find("size");
    // The size is compared before the digest, so a shortened or grown file is refused without
    // being read. The type test comes first, as a negative or fractional number must not reach the
    // conversion.
    if (size == item.end() || !size->is_number_unsigned() ||
        size->get<std::uint64_t>() != static_cast<std::uint64_t>(sst.st_size)) {
      throw RestoreContentError("Staging-Dateigroesse veraendert: " + *path);
    }
    const auto sha = item.find("sha256");
    std::string digest;
    try {
      digest = _sha256_file(staged);
    } catch (const Error& e) {
      throw RestoreSystemError(e.what(), e.code());
    }
    if (sha == item.end() || !sha->is_string() || !digests_equal(digest, sha->get<std::string>())) {
      throw RestoreContentError("Staging-Pruefsumme veraendert: " + *path);
    }
    // The digest recorded here goes along to the publish, where the bytes actually copied are
    // compared with it again.
    verified.files.push_back({*path, digest, size->get<std::uint64_t>()});
  }
  return verified;
}

// Takes the set of copies that a rollback needs and returns its folder with the plan. Nothing
// below the web root is changed here, so a failure needs no rollback, only the archiving of the
// marker.
std::pair<std::string, RollbackPlan> _create_restore_rollback(const nlohmann::ordered_json& marker,
                                                              const VerifiedRestorePlan& plan) {
  const std::string root = verzeichnis_backup_restore_rollback();
  const std::string restore_id = marker_text(marker, "restore_id");
  const std::string directory = root + "/" + restore_id;
  if (restore_id.empty() || !strictly_inside(directory, root)) {
    throw RestoreContentError("Ungueltiger Rollback-Pfad");
  }
  const std::string webroot = restore_web_root();
  RollbackPlan rollback;
  rollback.restore_id = restore_id;
  // A path is listed once, even if the plan names it twice or it is also a transient file. The
  // entries start as "did not exist"; the copy loop below fills in what it finds.
  std::set<std::string> listed;
  for (const RestorePlanFile& f : plan.files) {
    if (listed.insert(f.path).second) {
      rollback.files.push_back({f.path, false, ""});
    }
  }
  for (const std::string& transient : restore_transient_files()) {
    if (listed.insert(transient).second) {
      rollback.files.push_back({transient, false, ""});
    }
  }
  // Every target is judged before the first copy, so a refused one leaves no set half taken.
  for (const RollbackItem& item : rollback.files) {
    const std::string target = webroot + "/" + item.path;
    if (!restore_entry_inside(target, webroot)) {
      throw RestoreContentError("Restore-Ziel ausserhalb Webverzeichnis: " + item.path);
    }
  }
  if (!keep_folder_in_place(root, backup_secret_folder_mode, "Restore-Ordner")) {
    restore_system_failure("Verzeichnis " + root + " nicht nutzbar", ENOTDIR);
  }
  // An earlier attempt with the same id may have left part of a set; old copies must not mix with
  // the new ones.
  remove_tree_quietly(directory);
  const std::string files = directory + "/files";
  if (const int err = make_directories(files, backup_secret_folder_mode); err != 0) {
    restore_system_failure("Verzeichnis " + files + " nicht angelegt", err);
  }
  seal_backup_entry(directory, backup_secret_folder_mode);
  seal_backup_entry(files, backup_secret_folder_mode);
  std::set<std::string> folders;
  for (RollbackItem& item : rollback.files) {
    const std::string target = webroot + "/" + item.path;
    bool exists = false;
    const struct stat st = lstat_of(target, exists);
    if (exists && S_ISLNK(st.st_mode)) {
      // The publish replaces the link by the archived content; a rollback puts the link back.
      std::error_code ec;
      const stdfs::path text = stdfs::read_symlink(target, ec);
      if (ec) {
        restore_system_failure("Link " + target + " nicht lesbar", ec.value());
      }
      item.existed = true;
      item.link = text.string();
      continue;
    }
    // A folder at the target counts as not existing. A rollback then calls remove_entry for it,
    // which leaves folders alone.
    item.existed = exists && S_ISREG(st.st_mode);
    if (!item.existed) {
      continue;
    }
    const std::string copy = files + "/" + item.path;
    if (const int err = make_directories(parent_of(copy), backup_secret_folder_mode); err != 0) {
      restore_system_failure("Verzeichnis " + parent_of(copy) + " nicht angelegt", err);
    }
    // The copy holds what the file held, secrets included, and stays where pi can look: it keeps
    // the file's mode, narrowed to the secret one; the publish takes the mode from the target.
    item.sha256 = copy_streamed(target, copy, st.st_mode & backup_secret_file_mode, [&](int fd, const struct stat& source) {
      // The copy gets the source's access and modification times in place of the time of copying.
      const struct timespec times[2] = {source.st_atim, source.st_mtim};
      if (::futimens(fd, times) != 0) {
        restore_system_failure("Zeiten von " + copy + " nicht gesetzt", errno);
      }
    });
    folders.insert(parent_of(copy));
  }
  // The plan is written after the last copy, since it carries their digests. The folders are then
  // synced from the copies up to the root, because the caller next writes a marker that relies on
  // this set, and after a power cut the set must be found under its name.
  write_restore_json(directory + "/rollback_plan.json", rollback_plan_json(rollback));
  for (const std::string& folder : folders) {
    _fsync_directory(folder);
  }
  _fsync_directory(files);
  _fsync_directory(directory);
  _fsync_directory(root);
  return {directory, rollback};
}

// Mode and group for a target where no regular file stands yet; an existing file keeps its own.
// Without this, a restored settings file would come up with the general 0644 and be readable for
// everyone.
CreatedTargetMode restore_created_target_mode(const std::string& target) {
  const std::string name = base_name(target);
  const bool in_web_root = parent_of(target) == restore_web_root();
  // Accepts digits alone between prefix and ending. In "damvex_config_json_v12.bak" (26
  // characters) the search starts at 20 and meets the first non-digit at 22, which is 26 - 4, so
  // it matches. In "damvex_config_json_v1a.bak" it stops at 21 and fails. The length test refuses
  // the name with no digit at all.
  const bool schema_copy = name.starts_with("damvex_config_json_v") && name.ends_with(".bak") &&
                           name.size() > std::string_view("damvex_config_json_v.bak").size() &&
                           name.find_first_not_of("0123456789", std::string_view("damvex_config_json_v").size()) ==
                               name.size() - 4;
  // The legacy settings file and its copy hold the same secrets in clear; the conversion keeps the
  // file beside the settings for the web server's group alone.
  const bool legacy = in_web_root && (name == "damvex_config.csv" || name == "damvex_config.bak");
  if (target == ConfigFileNameJson() || target == ConfigFileNameJson_bak() || (in_web_root && schema_copy) ||
      legacy) {
    return {config_file_mode, config_file_group};
  }
  // The plug device file holds every plug's PIN, the scan file the networks around; their writers
  // give both to the web server's group alone.
  if (target == dateiname_sem6000_liste_json() || target == dateiname_wlan_scan_json()) {
    return {0640, "www-data"};
  }
  return {0644, std::nullopt};
}

// Puts one file in place so that a reader sees either the old content or the whole new one: copy
// to a temporary, compare the digest, rename, sync the folder. Both the restore and the rollback
// go through here.
void _publish_restore_file(const std::string& source, const std::string& target,
                           const std::optional<ExpectedDigest>& expected) {
  const std::string parent = parent_of(target);
  if (const int err = make_directories(parent); err != 0) {
    restore_system_failure("Verzeichnis " + parent + " nicht angelegt", err);
  }
  // The temporary stands in the target's own folder, because a rename replaces atomically only
  // within one file system. One left by a power cut is removed first.
  const std::string tmp = target + ".restore_tmp";
  remove_entry(tmp);
  bool exists = false;
  const struct stat old = lstat_of(target, exists);
  const bool replaces_file = exists && S_ISREG(old.st_mode);
  const CreatedTargetMode created = restore_created_target_mode(target);
  // The mask strips the file type: 0100640 becomes 0640. Where a link or nothing stood, the mode
  // chosen for new targets applies.
  const mode_t mode = replaces_file ? (old.st_mode & 07777) : created.mode;
  try {
    const std::string digest = copy_streamed(source, tmp, mode, [&](int fd, const struct stat&) {
      if (!replaces_file) {
        const std::optional<unsigned> group = created.group ? group_id_of(*created.group) : std::nullopt;
        // An owner of -1 leaves the owner as it is and changes just the group. EPERM is let pass,
        // so a process without the right to change groups can still restore; a group that the
        // system does not know is skipped.
        if (group && ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(*group)) != 0 && errno != EPERM) {
          restore_system_failure("Gruppe von " + tmp + " nicht gesetzt", errno);
        }
        // The mode the file was created with is the umask's.
        if (::fchmod(fd, mode) != 0) {
          restore_system_failure("Rechte von " + tmp + " nicht gesetzt", errno);
        }
        return;
      }
      if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM && errno != EACCES) {
        restore_system_failure("Eigentuemer von " + tmp + " nicht gesetzt", errno);
      }
      // chown drops the set-id bits; the old ones come back after it.
      if (::fchmod(fd, mode) != 0) {
        restore_system_failure("Rechte von " + tmp + " nicht gesetzt", errno);
      }
    });
    // Compared before the rename, so content that does not match never stands at the target.
    // Without an expected digest the copy is taken as it is.
    if (expected && !digests_equal(digest, expected->sha256)) {
      throw RestoreContentError(expected->mismatch);
    }
    const CommandResult moved = os_replace_file(tmp, target);
    if (moved.rc != 0) {
      throw RestoreSystemError("Restore-Ziel nicht ersetzt: " + moved.err);
    }
    _fsync_directory(parent);
  } catch (...) {
    rethrow_if_process_ended();  // a power cut leaves the temporary, as on the device
    try {
      remove_entry(tmp);
    } catch (const Error&) {
      // the first failure is the one to tell
    }
    throw;
  }
}

// An entry with an unusable path is skipped here, where the verification would refuse the plan.
// For a plan path "a.json" the names "a.json.tmp", "a.json.~tmp" and "a.json.restore_tmp" are
// tried, then the transient files themselves.
void _cleanup_restore_transients(const nlohmann::ordered_json& plan) {
  const std::string webroot = restore_web_root();
  std::vector<std::string> candidates;
  const auto files = plan.find("files");
  if (files != plan.end() && files->is_array()) {
    for (const Json& item : *files) {
      if (const std::optional<std::string> path = restore_plan_item_path(item)) {
        for (const char* suffix : {".tmp", ".~tmp", ".restore_tmp"}) {
          candidates.push_back(webroot + "/" + *path + suffix);
        }
      }
    }
  }
  for (const std::string& transient : restore_transient_files()) {
    candidates.push_back(webroot + "/" + transient);
  }
  // A folder is synced once, however many entries it lost, and not at all if it lost none.
  std::set<std::string> folders;
  for (const std::string& candidate : candidates) {
    if (restore_entry_inside(candidate, webroot) && remove_entry(candidate)) {
      folders.insert(parent_of(candidate));
    }
  }
  for (const std::string& folder : folders) {
    _fsync_directory(folder);
  }
}

namespace {

// The link is made beside its place and renamed over what stands there, so that the target is
// never missing; making a link opens nothing it leads to.
void put_back_link(const std::string& text, const std::string& target) {
  const std::string tmp = target + ".restore_tmp";
  // A folder planted at the fixed name would hold off every rollback of the link.
  clear_planted_entry(tmp);
  // symlink fails if the name is taken, and remove_entry passes over folders, so both calls are
  // needed to free it.
  remove_entry(tmp);
  if (::symlink(text.c_str(), tmp.c_str()) != 0) {
    restore_system_failure("Link " + target + " nicht angelegt", errno);
  }
  if (const int err = platform().fs.rename(tmp, target); err != 0) {
    remove_entry(tmp);
    restore_system_failure("Link " + target + " nicht zurueckgelegt", err);
  }
  _fsync_directory(parent_of(target));
}

}  // namespace

// Brings the web root back to what the rollback plan records. The copies are read and never
// removed here, so a rollback that is cut short can be run again from its first entry.
void _rollback_restore(const std::string& directory) {
  if (directory.empty() || !_restore_path_inside(directory, verzeichnis_backup_restore_rollback())) {
    throw RestoreContentError("Rollback-Pfad ausserhalb des erlaubten Verzeichnisses");
  }
  const Json plan = _load_json_object(directory + "/rollback_plan.json");
  const auto files = plan.find("files");
  if (files == plan.end() || !files->is_array()) {
    throw RestoreContentError("Ungueltiger Pfad im Rollback-Plan");
  }
  const std::string webroot = restore_web_root();
  struct Item {
    std::string path;
    bool existed;
    std::string sha256;
    std::optional<std::string> link;
  };
  // The whole plan is read before the first target is touched.
  std::vector<Item> items;
  for (const Json& item : *files) {
    const std::optional<std::string> path = restore_plan_item_path(item);
    // An item without a usable path is not searched further; the test below refuses it.
    const auto existed = path ? item.find("existed") : item.end();
    if (!path || existed == item.end() || !existed->is_boolean()) {
      throw RestoreContentError("Ungueltiger Pfad im Rollback-Plan");
    }
    if (!restore_entry_inside(webroot + "/" + *path, webroot)) {
      throw RestoreContentError("Rollback-Ziel ausserhalb Webverzeichnis: " + *path);
    }
    const auto sha = item.find("sha256");
    std::optional<std::string> link = json_text_of(item, "link", "rollback_plan.json");
    if (link && link->empty()) {
      throw RestoreContentError("Ungueltiger Pfad im Rollback-Plan");
    }
    // A missing digest becomes an empty text here and is refused at the copy, where a digest is
    // needed; links and absent files carry none.
    items.push_back({*path, existed->get<bool>(), sha != item.end() && sha->is_string() ? sha->get<std::string>() : "",
                     std::move(link)});
  }
  const std::string copies = directory + "/files";
  for (const Item& item : items) {
    const std::string target = webroot + "/" + item.path;
    if (item.existed && item.link) {
      put_back_link(*item.link, target);
    } else if (item.existed) {
      const std::string copy = copies + "/" + item.path;
      const std::string damaged = "Rollback-Datei fehlt oder ist beschaedigt: " + item.path;
      bool exists = false;
      const struct stat st = lstat_of(copy, exists);
      // A SHA-256 in hex has 64 characters, two for each of its 32 bytes. A shorter text can thus
      // not stand for a digest, and the copy is refused before the target is touched.
      if (!exists || !S_ISREG(st.st_mode) || !_restore_path_inside(copy, copies) || item.sha256.size() != 64) {
        throw RestoreContentError(damaged);
      }
      _publish_restore_file(copy, target, ExpectedDigest{item.sha256, damaged});
    } else if (remove_entry(target)) {
      _fsync_directory(parent_of(target));
    }
    // A publish broken off by a power cut may have left its temporary beside the target, also
    // where the file itself is to be absent.
    remove_entry(target + ".restore_tmp");
  }
}

// A rename does the work within one file system. Across two, EXDEV leads to a copy followed by
// removal of the source, entry by entry through the tree; the source goes only after the copy and
// its folder are synced, so a power cut leaves at least one of the two.
void move_restore_entry(const std::string& from, const std::string& to) {
  const int err = platform().fs.rename(from, to);
  if (err == 0) {
    return;
  }
  if (err != EXDEV) {
    restore_system_failure("Verschieben " + from + " -> " + to + " fehlgeschlagen", err);
  }
  bool exists = false;
  const struct stat st = lstat_of(from, exists);
  if (!exists) {
    restore_system_failure("Verschieben " + from + " -> " + to + " fehlgeschlagen", ENOENT);
  }
  if (S_ISDIR(st.st_mode)) {
    // A folder that already stands is accepted, so the contents are moved into it and a move that
    // stopped halfway can be taken up again.
    if (::mkdir(to.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) {
      restore_system_failure("Verzeichnis " + to + " nicht angelegt", errno);
    }
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(from, ec)) {
      move_restore_entry(entry.path().string(), to + "/" + entry.path().filename().string());
    }
    if (ec) {
      restore_system_failure("Verzeichnis " + from + " nicht lesbar", ec.value());
    }
    _fsync_directory(to);
    // rmdir removes only an empty folder, so an entry that was not moved stops the removal instead
    // of being lost.
    if (::rmdir(from.c_str()) != 0) {
      restore_system_failure("Verzeichnis " + from + " nicht entfernt", errno);
    }
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const stdfs::path target = stdfs::read_symlink(from, ec);
    if (!ec) {
      stdfs::create_symlink(target, to, ec);
    }
    if (ec) {
      restore_system_failure("Link " + from + " nicht verschoben", ec.value());
    }
  } else {
    copy_streamed(from, to, st.st_mode & 07777, [&](int fd, const struct stat& source) {
      if (::fchown(fd, source.st_uid, source.st_gid) != 0 && errno != EPERM && errno != EACCES) {
        restore_system_failure("Eigentuemer von " + to + " nicht gesetzt", errno);
      }
      // The mode is set after the owner, because a change of owner can clear the set-id bits.
      if (::fchmod(fd, source.st_mode & 07777) != 0) {
        restore_system_failure("Rechte von " + to + " nicht gesetzt", errno);
      }
    });
  }
  _fsync_directory(parent_of(to));
  if (::unlink(from.c_str()) != 0) {
    restore_system_failure("Datei " + from + " nicht entfernt", errno);
  }
}

// Closes a restore that will not be tried again. The failed copy is written before the marker
// goes; cut off between the two, the next start still finds the marker and handles it once more.
// Written in the other order, the reason could be lost.
void _archive_failed_restore_marker(const nlohmann::ordered_json& marker, std::string_view reason) {
  Json failed = marker;
  failed["state"] = "failed";
  failed["failed_at"] = _utc_now_iso_z();
  failed["error"] = utf8_prefix(reason, 1000);
  std::string suffix = failed_marker_suffix(marker_text(marker, "restore_id"));
  if (suffix.empty()) {
    // Without a usable id the seconds since the epoch name the file, so failures at different
    // times do not overwrite each other.
    suffix = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(platform().clock.wall().time_since_epoch()).count());
  }
  write_restore_json(dateiname_backup_restore_marker() + ".failed." + suffix, failed);
  remove_marker_and_sync();
}

bool apply_pending_restore_early() {
  const std::string marker_file = dateiname_backup_restore_marker();
  bool exists = false;
  // A link or folder at the marker's name counts as no marker, and the start goes on with the
  // present data.
  if (const struct stat st = lstat_of(marker_file, exists); !exists || !S_ISREG(st.st_mode)) {
    return false;
  }
  Json marker = _load_json_object(marker_file);
  const std::string state = marker_state_text(marker);

  // Reached when an earlier start finished the restore but ended before the marker was gone. Just
  // the cleaning up is left, and the restored data is in use, hence true. A path outside its
  // folder is skipped, not refused, so that it cannot block the start.
  if (state == "completed") {
    const std::string staging = marker_text(marker, "staging_path");
    if (!staging.empty() && strictly_inside(staging, verzeichnis_backup_restore())) {
      remove_tree_quietly(staging);
    }
    const std::string rollback = marker_text(marker, "rollback_path");
    if (!rollback.empty() && strictly_inside(rollback, verzeichnis_backup_restore_rollback())) {
      remove_tree_quietly(rollback);
    }
    remove_marker_and_sync();
    _restore_log("Abgeschlossenen Restore bereinigt; normaler Start wird fortgesetzt");
    return true;
  }

  // Targets may be half replaced, so the data is neither old nor new. A rollback that was itself
  // interrupted comes here too and starts over from the same copies.
  if (state == "applying" || state == "rolling_back") {
    try {
      marker["state"] = "rolling_back";
      write_restore_marker(marker);
      _rollback_restore(marker_text(marker, "rollback_path"));
      _archive_failed_restore_marker(marker, "unterbrochener Restore beim Boot zurueckgerollt");
    } catch (...) {
      rethrow_if_process_ended();
      _restore_log("KRITISCH: Rollback des unterbrochenen Restore fehlgeschlagen: " + current_failure_text(), "error");
      // If the rollback itself failed, the marker has not been archived, and the next start enters
      // this branch again.
      throw RestoreStateRefused("Produktivstart wegen fehlgeschlagenem Restore-Rollback gesperrt");
    }
    _restore_log("Unterbrochener Restore erfolgreich zurueckgerollt; alter Datenbestand wird gestartet", "warning");
    return false;
  }

  if (state != "prepared") {
    _archive_failed_restore_marker(marker, "unbekannter Markerzustand '" + state + "'");
    _restore_log("Ungueltiger Restore-Markerzustand '" + state + "'; Restore verworfen", "error");
    return false;
  }

  // Also tells the catch block what to undo: while it is empty no target has been touched, and a
  // failed restore needs no rollback.
  std::optional<std::string> rollback_directory;
  bool completed = false;
  try {
    const VerifiedRestorePlan plan = _load_and_verify_restore_plan(marker);
    rollback_directory = _create_restore_rollback(marker, plan).first;
    marker["rollback_path"] = *rollback_directory;
    marker["state"] = "applying";
    marker["applying_at"] = _utc_now_iso_z();
    // Must be on disk before the first target changes. With "prepared" still in the marker, a
    // power cut during the publishing would make the next start take its rollback copies from
    // half-restored files.
    write_restore_marker(marker);
    const std::string webroot = restore_web_root();
    for (const RestorePlanFile& f : plan.files) {
      const std::string target = webroot + "/" + f.path;
      // Asked again right before the write: the folders may have changed since the rollback set
      // was taken, or through the files published before this one.
      if (!restore_entry_inside(target, webroot)) {
        throw RestoreContentError("Restore-Ziel ausserhalb Webverzeichnis: " + f.path);
      }
      _publish_restore_file(plan.files_directory + "/" + f.path, target,
                            ExpectedDigest{f.sha256, "Staging-Pruefsumme veraendert: " + f.path});
    }
    // Done while the marker still says applying, so that a failure here leads to a rollback, which
    // also brings back the transient files.
    _cleanup_restore_transients(plan.plan);
    marker["state"] = "completed";
    marker["completed_at"] = _utc_now_iso_z();
    write_restore_marker(marker);
    // Set only once the completed marker is written. If that write fails the flag is still false
    // and the old data comes back; after it, nothing is rolled back any more.
    completed = true;
    remove_tree_quietly(plan.staging_directory);
    remove_tree_quietly(*rollback_directory);
    remove_marker_and_sync();
    _restore_log("Restore " + marker_text(marker, "restore_id") +
                 " erfolgreich angewendet; produktiver Start mit restaurierten Daten");
    return true;
  } catch (...) {
    rethrow_if_process_ended();
    if (completed) {
      throw;  // the restored data stands; only the marker could not go, and the start is refused
    }
    const std::string reason = current_failure_text();
    _restore_log("Restore fehlgeschlagen: " + reason, "error");
    if (rollback_directory) {
      try {
        // The marker names the rollback before it begins, so an interruption leads the next start
        // back into it.
        marker["state"] = "rolling_back";
        write_restore_marker(marker);
        _rollback_restore(*rollback_directory);
      } catch (...) {
        rethrow_if_process_ended();
        _restore_log("KRITISCH: Restore-Rollback fehlgeschlagen: " + current_failure_text(), "error");
        throw RestoreStateRefused("Produktivstart wegen fehlgeschlagenem Restore-Rollback gesperrt");
      }
    }
    // Reached with the old data in place, either untouched or rolled back. Archiving removes the
    // marker, so the next start does not try the same restore again.
    _archive_failed_restore_marker(marker, reason);
  }
  _restore_log("Vorheriger Datenbestand wurde wiederhergestellt; normaler Start wird fortgesetzt", "warning");
  return false;
}

}  // namespace damvex
