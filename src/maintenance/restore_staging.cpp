/*
 * Unpacks a backup ZIP into a new staging folder and leaves there a checked, hashed set of files
 * plus a plan that a later step can publish. `restore_backup` wraps `_prepare_restore_staging`,
 * which makes the folder and removes it again on failure, while `stage_into` does the work
 * between. The manifest is read first, then every entry is judged from the central directory, and
 * only then is data copied, hashed and compared. The settings files are checked last, on the
 * staged copies. The plan and, if asked for, the marker are written only after all checks have
 * passed.
 */
#include "maintenance/restore_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "foundation/files/digests.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "foundation/logs/user_accounts.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/backup_places.hpp"
#include "maintenance/restore_apply.hpp"
#include "maintenance/zip_archive.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace stdfs = std::filesystem;

// Local time to the second plus four random bytes, so two restores begun in the same second still
// get different folders. Bytes 0a, ff, 00, 1b end the id in "0aff001b". With a four-digit year the
// result has 8+1+6+1+8 = 24 characters; `restore_member_name_max` reckons with
// `restore_id_length`, so format and constant must change together.
std::string new_restore_id() {
  const ClockValues now = clock_values();
  std::array<std::uint8_t, 4> random{};
  if (!platform().random_source.fill(random)) {
    throw RestoreSystemError("Keine Zufallszahlen fuer die Restore-ID");
  }
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{:02x}{:02x}{:02x}{:02x}", now.lt_jahr, now.lt_monat,
                     now.lt_tag, now.lt_stunde, now.lt_minute, now.lt_sekunde, random[0], random[1], random[2],
                     random[3]);
}

// Longest member name that still fits into PATH_MAX in every place a file passes through: the
// staging roots, the rollback folder and the temporary in the web root.
std::size_t restore_member_name_max() {
  constexpr std::size_t below_id = std::string_view("/files/").size();
  // The 1 is the slash between root and restore id; "/files/" adds the seven characters after the
  // id.
  const std::size_t deepest =
      std::max({verzeichnis_backup_restore().size(), root_path(restore_check_folder_pattern).size(),
                verzeichnis_backup_restore_rollback().size()}) +
      1 + restore_id_length + below_id;
  // The publish's temporary beside the target in the web root.
  const std::size_t beside = webserver_dateipfad().size() + std::string_view(".restore_tmp").size();
  // The longer prefix decides, and one byte stays reserved for the terminating null. With a
  // PATH_MAX of 4096 and a prefix of 100, names may have 3995 bytes. The comparison comes before
  // the subtraction because the unsigned result would otherwise wrap to a huge limit.
  const std::size_t prefix = std::max(deepest, beside);
  return PATH_MAX - 1 > prefix ? PATH_MAX - 1 - prefix : 0;
}

namespace {

constexpr std::string_view damaged_archive_text = "Backup-Datei ist beschaedigt oder kein ZIP-Archiv: ";

constexpr std::array<std::string_view, 4> restore_config_names = {"damvex_config.bak", "damvex_config.csv",
                                                                  "damvex_config_json.bak", "damvex_config_json.dat"};

// A path without a slash comes back whole, since `find` then gives npos.
std::string first_segment(const std::string& path) { return path.substr(0, path.find('/')); }

// `mkdir` also fails with EEXIST, so a folder that is already there counts as a failure and is
// never reused.
void make_folder(const std::string& path) {
  if (::mkdir(path.c_str(), backup_secret_folder_mode) != 0) {
    restore_system_failure("Verzeichnis " + path + " nicht angelegt", errno);
  }
}

// An entry that passed the checks of the central directory, to be copied.
struct StagedEntry {
  // Points into the reader's entry list, so it may be used only while that reader is open.
  const ZipEntry* entry = nullptr;
  std::string path;    // canonical
  std::string folded;  // case-folded, the key of collisions and of the manifest
};

// What the manifest promises. The key is folded for the lookup, while the value keeps the
// manifest's own spelling, so that a difference in letter case can still be detected.
struct Expected {
  bool with_manifest = false;
  std::map<std::string, BackupManifestFile> files;  // by case-folded path
};

// Finds the manifest among the entries and parses it. Without one the result is empty with
// `with_manifest` false, which marks a legacy archive; more than one is refused, because it would
// be open which one counts.
Expected read_manifest(const ZipReader& reader, const std::vector<const ZipEntry*>& files) {
  std::vector<const ZipEntry*> manifests;
  for (const ZipEntry* e : files) {
    // An unsafe name yields no value and so compares unequal; refusing it is left to
    // `check_directory`.
    if (_safe_restore_member_name(e->name) == std::string(backup_manifest_name)) {
      manifests.push_back(e);
    }
  }
  Expected expected;
  if (manifests.empty()) {
    return expected;
  }
  if (manifests.size() > 1) {
    throw RestoreContentError("Backup enthaelt das Manifest mehrfach");
  }
  std::string text;
  try {
    text = reader.read_text(*manifests.front(), backup_manifest_max_bytes);
  } catch (const ZipCrcError&) {
    throw RestoreContentError("ZIP-CRC-Pruefung fehlgeschlagen: " + manifests.front()->name);
  } catch (const ZipOverCapError&) {
    // A manifest above the size cap gets the same refusal as one that is not a JSON object.
    throw RestoreContentError("Backup-Manifest ist kein JSON-Objekt");
  } catch (const ZipArchiveError&) {
    throw RestoreContentError("ZIP-CRC-Pruefung fehlgeschlagen: " + manifests.front()->name);
  }
  try {
    const BackupManifest manifest = read_backup_manifest(text);
    expected.with_manifest = true;
    for (const BackupManifestFile& f : manifest.files) {
      expected.files.emplace(case_fold(f.path), f);
    }
  } catch (const BackupManifestError& e) {
    throw RestoreContentError(e.what());
  }
  return expected;
}

// Steps over the central directory only: names, types, count, the running total and the ratio.
std::vector<StagedEntry> check_directory(const std::vector<const ZipEntry*>& files, const Expected& expected,
                                         const std::string& files_dir) {
  std::vector<StagedEntry> staged;
  RestoreDirectoryCheck check(expected.with_manifest);
  for (const ZipEntry* e : files) {
    RestoreDirectoryCheck::Verdict verdict = check.judge(*e);
    if (verdict.refusal) {
      throw RestoreContentError(*verdict.refusal);
    }
    // Neither refusal nor path means the entry is skipped, as with the manifest itself.
    if (!verdict.path) {
      continue;
    }
    const std::string& path = *verdict.path;
    if (!_restore_path_inside(files_dir + "/" + path, files_dir)) {
      throw RestoreContentError("ZIP-Pfad verlaesst Staging-Verzeichnis: " + path);
    }
    std::string folded = case_fold(path);
    staged.push_back({e, path, std::move(folded)});
  }
  return staged;
}

// Streams one entry to disk and hashes the same pieces it writes, so the file is never held in
// memory as a whole or read back for its digest. The returned size and SHA-256 go into the plan
// and are what the manifest is compared with.
RestorePlanFile copy_entry(const ZipReader& reader, const StagedEntry& s, const std::string& files_dir) {
  const std::string destination = files_dir + "/" + s.path;
  const std::string parent = stdfs::path(destination).parent_path().string();
  if (const int err = make_directories(parent, backup_secret_folder_mode); err != 0) {
    restore_system_failure("Verzeichnis " + parent + " nicht angelegt", err);
  }
  // A staged file may be the settings with every secret. The web server's group keeps reading
  // what `-restore -use` moves into the web root as it stands.
  UniqueFd fd = create_file_afresh(destination, backup_secret_file_mode);
  if (!fd) {
    restore_system_failure("Staging-Datei " + destination + " nicht angelegt", errno);
  }
  if (const std::optional<unsigned> group = group_id_of(config_file_group)) {
    // The -1 leaves the owner unchanged. EPERM is tolerated because a check may run as a user who
    // is not allowed to give files to that group.
    if (::fchown(fd.get(), static_cast<uid_t>(-1), static_cast<gid_t>(*group)) != 0 && errno != EPERM) {
      restore_system_failure("Gruppe von " + destination + " nicht gesetzt", errno);
    }
  }
  Sha256Stream digest;
  std::uint64_t written = 0;
  try {
    // The declared size is passed as the cap, so an entry that unpacks to more than it claims is
    // stopped instead of filling the disk. The running total in `judge` relies on those declared
    // sizes.
    reader.read(
        *s.entry,
        [&](std::string_view piece) {
          if (const int err = platform().fs.write(fd.get(), piece); err != 0) {
            restore_system_failure("Staging-Datei " + destination + " nicht geschrieben", err);
          }
          digest.update(piece);
          written += piece.size();
        },
        s.entry->size);
  } catch (const ZipOverCapError&) {
    throw RestoreContentError("Groesse nach Entpacken falsch: " + s.path);
  } catch (const ZipLengthError&) {
    throw RestoreContentError("Groesse nach Entpacken falsch: " + s.path);
  } catch (const ZipArchiveError&) {
    // Damaged data, found by its CRC or by the inflate, and a member that cannot be read at all.
    throw RestoreContentError("ZIP-CRC-Pruefung fehlgeschlagen: " + s.entry->name);
  }
  // Synced while the descriptor is still open, and before the plan that names this file is
  // written.
  if (const int err = platform().fs.sync_file(fd.get()); err != 0) {
    restore_system_failure("Staging-Datei " + destination + " nicht synchronisiert", err);
  }
  fd.reset();
  // The cap catches only data that is too long; this catches data that ends early.
  if (written != s.entry->size) {
    throw RestoreContentError("Groesse nach Entpacken falsch: " + s.path);
  }
  return {s.path, digest.hex(), written};
}

// The folded lookup finds the manifest line, then the exact spelling must match as well: "A.csv"
// in the archive against "a.csv" in the manifest is found but refused. Size and digest are those
// measured while copying, not those the ZIP declares.
void check_against_manifest(const Expected& expected, const StagedEntry& s, const RestorePlanFile& file) {
  const auto it = expected.files.find(s.folded);
  if (it == expected.files.end() || it->second.path != s.path) {
    throw RestoreContentError("Datei fehlt im Manifest oder Schreibweise weicht ab: " + s.path);
  }
  if (it->second.size != file.size || !digests_equal(it->second.sha256, file.sha256)) {
    throw RestoreContentError("Manifestpruefung fehlgeschlagen: " + s.path);
  }
}

// The opposite direction to `check_against_manifest`: each path the manifest lists must have been
// staged. The message names at most five, in folded form, so seven missing files show as five.
void check_none_missing(const Expected& expected, const std::vector<StagedEntry>& staged) {
  std::set<std::string> seen;
  for (const StagedEntry& s : staged) {
    seen.insert(s.folded);
  }
  std::vector<std::string> missing;
  for (const auto& [folded, file] : expected.files) {
    if (!seen.contains(folded) && missing.size() < 5) {
      missing.push_back("'" + folded + "'");
    }
  }
  if (!missing.empty()) {
    throw RestoreContentError("Manifestdateien fehlen im ZIP: [" + join(missing, ", ") + "]");
  }
}

// Expects `staging` and its "files" folder to exist and leaves cleaning up to the caller. The
// inner block closes the archive before the plan is written.
RestoreMarker stage_into(const std::string& path, const std::string& restore_id, const std::string& staging,
                         bool create_marker) {
  const std::string files_dir = staging + "/files";
  RestorePlan plan;
  plan.restore_id = restore_id;
  plan.source_backup = base_name(path);
  {
    // An optional lets the constructor's errors be translated in their own `try` while the reader
    // lives on for the copying below.
    std::optional<ZipReader> reader;
    // libzip's English texts are no refusal the owner can read; the restore's own are.
    try {
      reader.emplace(path);
    } catch (const ZipDuplicateNameError& e) {
      throw RestoreContentError(e.name().empty() ? "Doppelter oder kollidierender ZIP-Pfad in " + plan.source_backup
                                                 : "Doppelter oder kollidierender ZIP-Pfad: " + e.name());
    } catch (const ZipDamagedError&) {
      throw RestoreContentError(std::string(damaged_archive_text) + plan.source_backup);
    } catch (const ZipArchiveError& e) {
      throw RestoreContentError(e.what());
    }
    std::vector<const ZipEntry*> files;
    for (const ZipEntry& e : reader->entries()) {
      if (!is_directory_entry(e)) {
        files.push_back(&e);
      }
    }
    // Counts all entries that are not folders, the manifest included, before any content is read.
    if (files.size() > restore_max_archive_files) {
      throw RestoreContentError("Backup enthaelt zu viele Dateien: " + std::to_string(files.size()));
    }
    const Expected expected = read_manifest(*reader, files);
    plan.legacy_without_manifest = !expected.with_manifest;
    const std::vector<StagedEntry> staged = check_directory(files, expected, files_dir);
    for (const StagedEntry& s : staged) {
      RestorePlanFile file = copy_entry(*reader, s, files_dir);
      if (expected.with_manifest) {
        check_against_manifest(expected, s, file);
      }
      plan.files.push_back(std::move(file));
    }
    if (expected.with_manifest) {
      check_none_missing(expected, staged);
    }
  }
  // Can happen although no entry was refused, for instance when a legacy archive holds only names
  // that are skipped.
  if (plan.files.empty()) {
    throw RestoreContentError("Backup enthaelt keine wiederherstellbaren Dateien");
  }
  std::set<std::string> paths;
  for (const RestorePlanFile& f : plan.files) {
    paths.insert(f.path);
  }
  _validate_restore_config_basics(files_dir, paths);

  // Sorted by path, so the plan does not depend on the order of entries in the archive.
  std::sort(plan.files.begin(), plan.files.end(),
            [](const RestorePlanFile& a, const RestorePlanFile& b) { return a.path < b.path; });
  plan.created_at = _utc_now_iso_z();
  // The marker's digest is taken over exactly the text returned here, which ties the marker to
  // this one plan.
  const std::string plan_text = write_restore_json(staging + "/restore_plan.json", restore_plan_json(plan));
  _fsync_directory(files_dir);
  _fsync_directory(staging);

  RestoreMarker marker;
  marker.restore_id = restore_id;
  marker.staging_path = staging;
  marker.plan_sha256 = sha256_hex(plan_text);
  marker.source_backup = plan.source_backup;
  marker.legacy_without_manifest = plan.legacy_without_manifest;
  marker.created_at = plan.created_at;
  // Written last, after files, plan and folders are synced, so that it does not announce a staging
  // that is still incomplete. Without `create_marker` the marker exists only as the return value.
  if (create_marker) {
    write_restore_json(dateiname_backup_restore_marker(), restore_marker_json(marker));
  }
  return marker;
}

}  // namespace

// The upper 16 bits of the attributes hold the Unix mode: 0x41ED0000 shifted gives 0x41ED, masked
// 0x4000, which is S_IFDIR. The trailing slash covers archives that carry no such mode.
bool is_directory_entry(const ZipEntry& e) {
  return e.name.ends_with('/') || ((e.external_attributes >> 16) & S_IFMT) == S_IFDIR;
}

// Ends in one of three ways: a refusal that rejects the archive, a path to be staged, or neither
// for an entry to skip. `seen_` and `total_` build up over the calls, so one object serves one
// archive and sees each entry once. With a manifest, reserved and unmanaged names are refused; in
// a legacy archive they are skipped.
RestoreDirectoryCheck::Verdict RestoreDirectoryCheck::judge(const ZipEntry& e) {
  Verdict verdict;
  const std::optional<std::string> canonical = _safe_restore_member_name(e.name);
  if (!canonical) {
    verdict.refusal = "Unsicherer ZIP-Pfad: '" + e.name + "'";
    return verdict;
  }
  const std::string& path = *canonical;
  if (path == backup_manifest_name) {
    return verdict;
  }
  // Compared in lower case, so "Backup/x" is reserved just like "backup/x".
  if (to_lower_ascii(first_segment(path)) == "backup") {
    if (with_manifest_) {
      verdict.refusal = "Reservierter Backup-Pfad im Manifest: " + path;
    }
    return verdict;
  }
  // Comes before the type and name checks, so entries that would later be skipped collide too: two
  // unmanaged legacy names differing only in case refuse the archive.
  if (!seen_.insert(case_fold(path)).second) {
    verdict.refusal = "Doppelter oder kollidierender ZIP-Pfad: " + path;
    return verdict;
  }
  const std::uint32_t type = (e.external_attributes >> 16) & S_IFMT;
  if (type == S_IFLNK) {
    verdict.refusal = "Symbolischer Link im Backup nicht erlaubt: " + path;
    return verdict;
  }
  // Type 0 passes because archives made without Unix modes leave these bits empty.
  if (type != 0 && type != S_IFREG) {
    verdict.refusal = "Nicht regulaerer Dateityp im Backup: " + path;
    return verdict;
  }
  if (!is_managed_file_name(base_name(path))) {
    if (with_manifest_) {
      verdict.refusal = "Nicht erlaubte Datei in manifestbasiertem Backup: " + path;
    }
    return verdict;
  }
  // Only entries that got this far count towards the total; skipped ones are never unpacked.
  total_ += e.size;
  if (total_ > backup_restore_max_unpacked_bytes) {
    verdict.refusal = "Maximale entpackte Backup-Groesse ueberschritten";
    return verdict;
  }
  // The test for a compressed size above 0 also prevents a division by zero. 5,000,000 bytes
  // packed into 10,000 give a ratio of 500; a ratio equal to the limit still passes.
  if (e.size > restore_ratio_min_size && e.compressed_size > 0 &&
      static_cast<double>(e.size) / static_cast<double>(e.compressed_size) >
          static_cast<double>(restore_max_compression_ratio)) {
    verdict.refusal = "Verdaechtiges Kompressionsverhaeltnis: " + path;
    verdict.ratio = true;
    return verdict;
  }
  verdict.path = path;
  return verdict;
}

// Judges the base name alone, so a settings file counts in whatever folder it lies. Letter case
// must match exactly.
bool is_restore_config_path(std::string_view path) {
  const std::string name = base_name(std::string(path));
  return std::find(restore_config_names.begin(), restore_config_names.end(), name) != restore_config_names.end();
}

// `text` is called only for the JSON settings, so a legacy file is judged by its size without
// being read. JSON passes with an object under "config" or with a top-level key starting with
// "config_variable_": {"config": []} alone is refused.
void check_restore_config_file(const std::string& path, std::uint64_t size, const std::function<std::string()>& text) {
  if (!base_name(path).starts_with("damvex_config_json")) {
    if (size == 0) {
      throw RestoreContentError("Legacy-Konfiguration ist leer: " + path);
    }
    return;
  }
  bool layout = false;
  try {
    const nlohmann::ordered_json doc = parse_restore_json_object(text(), path);
    const auto config = doc.find("config");
    layout = (config != doc.end() && config->is_object()) ||
             std::any_of(doc.items().begin(), doc.items().end(),
                         [](const auto& item) { return item.key().starts_with("config_variable_"); });
  } catch (const Error&) {
    layout = false;
  }
  if (!layout) {
    throw RestoreContentError("Konfigurationsstruktur ungueltig: " + path);
  }
}

// One settings file is enough for the archive to be accepted, but the caller checks each one
// found.
std::vector<std::string> restore_config_files(const std::set<std::string>& paths) {
  std::vector<std::string> settings;
  std::copy_if(paths.begin(), paths.end(), std::back_inserter(settings),
               [](const std::string& p) { return is_restore_config_path(p); });
  if (settings.empty()) {
    throw RestoreContentError("Backup enthaelt keine erwartete Hauptkonfiguration");
  }
  return settings;
}

void _validate_restore_config_basics(const std::string& files_directory, const std::set<std::string>& paths) {
  for (const std::string& p : restore_config_files(paths)) {
    const std::string file = files_directory + "/" + p;
    struct stat st {};
    // For JSON settings a failed `stat` is left to the read below, since their size is not used.
    if (::stat(file.c_str(), &st) != 0 && !base_name(p).starts_with("damvex_config_json")) {
      restore_system_failure("Staging-Datei " + file + " nicht lesbar", errno);
    }
    check_restore_config_file(p, static_cast<std::uint64_t>(st.st_size), [&] {
      std::string reason;
      const std::optional<std::string> content = read_file_text(file, &reason, restore_json_read_cap);
      if (!content) {
        throw RestoreSystemError(file + ": " + reason);
      }
      return *content;
    });
  }
}

// Refusals that need no folder come first. A pending restore blocks only calls that create a
// marker, so an archive can still be checked while a restore waits.
RestoreMarker _prepare_restore_staging(const std::string& path, bool create_marker, const std::string& staging_root) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw RestoreFileMissing("Backup-Datei nicht gefunden: " + path);
  }
  if (create_marker && restore_pending_marker_exists()) {
    throw RestoreStateRefused("Es ist bereits ein Restore vorbereitet oder in Bearbeitung");
  }
  const std::string restore_id = new_restore_id();
  const std::string& root = staging_root;
  if (!keep_folder_in_place(root, backup_secret_folder_mode, "Restore-Ordner")) {
    restore_system_failure("Verzeichnis " + root + " nicht nutzbar", ENOTDIR);
  }
  const std::string staging = root + "/" + restore_id;
  // Stands outside the `try` on purpose: if the folder already exists, the cleanup must not delete
  // what another run put there.
  make_folder(staging);
  try {
    make_folder(staging + "/files");
    seal_backup_entry(staging, backup_secret_folder_mode);
    return stage_into(path, restore_id, staging, create_marker);
  } catch (...) {
    // The error-code overloads keep a failing cleanup from replacing the exception that is passed
    // on.
    std::error_code ec;
    stdfs::remove_all(staging, ec);
    if (create_marker) {
      stdfs::remove(dateiname_backup_restore_marker() + ".tmp", ec);
    }
    throw;
  }
}

// Prepares only; nothing in the web root is changed here. The watchdog block lasts until the
// function is left, by return or by exception. Both outcomes are logged, and a failure then goes
// on to the caller unchanged.
RestoreMarker restore_backup(const std::string& path) {
  const MainWatchdogBlockScope block(restore_watchdog_block_reason);
  try {
    const RestoreMarker marker = _prepare_restore_staging(path, true);
    attach_backuplog("Restore vorbereitet: " + marker.source_backup + ", restore_id=" + marker.restore_id +
                     ", legacy=" + (marker.legacy_without_manifest ? "True" : "False"));
    return marker;
  } catch (...) {
    attach_backuplog("Restore abgelehnt: " + base_name(path) + ": " + current_failure_text());
    throw;
  }
}

}  // namespace damvex
