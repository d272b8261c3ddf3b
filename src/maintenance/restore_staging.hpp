#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/backup_archive.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/restore.hpp"
#include "maintenance/zip_archive.hpp"

namespace damvex {

// What one archive may make a restore do before a check fails. The manifest is one member more
// than the files a backup takes.
inline constexpr std::size_t restore_max_archive_files = backup_restore_max_files + 1;
inline constexpr std::uint64_t restore_ratio_min_size = 1048576;  // smaller entries compress as they like
inline constexpr std::uint64_t restore_max_compression_ratio = 200;
inline constexpr std::uint64_t restore_copy_chunk_bytes = 1048576;

// The main loop's permitted block while an archive is staged: up to 512 MiB with a sync per file.
inline constexpr std::string_view restore_watchdog_block_reason = "Restore Vorbereitung";

// "YYYYMMDD-HHMMSS-" of the local time, then 8 random lower-case hex digits.
std::string new_restore_id();
inline constexpr std::size_t restore_id_length = 24;

// Where `-restore -check` stages: a private folder made from this pattern (below `root_path`).
inline constexpr std::string_view restore_check_folder_pattern = "/var/tmp/damvex-restore-check-XXXXXX";

// The longest member path that every restore can place: its staging, check and rollback folders
// lie deeper than the web root, so a file that the web root holds within PATH_MAX may still lie
// beyond it there.
std::size_t restore_member_name_max();

// Stages the archive for the next start, with its marker, and writes the backup-log line "Restore
// vorbereitet: ..."; a refusal writes "Restore abgelehnt: <archive>: <kind>: <text>" there and
// passes on. Runs inside the main loop's permitted block.
RestoreMarker restore_backup(const std::string& path);

// Checks the archive completely, extracts and verifies its files into a new staging folder and writes the plan beside them. The checks of names, types, count,
// sizes and ratios run over the central directory first, so that no data but the manifest is read
// of an archive they refuse; each CRC is then checked while its entry is copied, and a copy stops
// as soon as an entry yields more than it declared. Every failure removes the staging folder.
// With `create_marker` an existing marker refuses the staging and the new marker is written; without
// it the caller removes the staging folder. The staging folder lies below `staging_root` (a check
// from the command line stages below a private folder of its own).
RestoreMarker _prepare_restore_staging(const std::string& path, bool create_marker = true,
                                       const std::string& staging_root = verzeichnis_backup_restore());

// The settings check over the extracted paths (relative to `files_directory`): at least one
// settings file; the JSON ones in the settings layout, the others not empty.
void _validate_restore_config_basics(const std::string& files_directory, const std::set<std::string>& paths);
// Whether the settings check reads a file of that path: its last segment names a settings file.
bool is_restore_config_path(std::string_view path);
// The settings files among `paths` (relative), in their order; when there is none, the restore's
// refusal (`RestoreContentError`). The backup asks it of the members it keeps, so that no archive
// is made that the restore refuses for it.
std::vector<std::string> restore_config_files(const std::set<std::string>& paths);
// The settings check of one settings file (`path` relative, its content of `size` bytes, which
// `text` reads when the check needs it); throws `RestoreContentError` with the restore's text.
void check_restore_config_file(const std::string& path, std::uint64_t size, const std::function<std::string()>& text);

// Whether an entry of the central directory is a folder, which the staging passes over.
bool is_directory_entry(const ZipEntry& entry);

// The restore's checks of an archive's central directory, entry by entry in archive order: what
// the staging judges before it reads a member's data. The backup runs them over every archive it
// writes, so that none is logged as made that a restore would refuse.
class RestoreDirectoryCheck {
 public:
  explicit RestoreDirectoryCheck(bool with_manifest) : with_manifest_(with_manifest) {}
  struct Verdict {
    std::optional<std::string> path;     // canonical; none: the restore passes the entry over
    std::optional<std::string> refusal;  // the restore's text
    bool ratio = false;                  // the refusal is the compression ratio's
  };
  // The next entry (no folder entry); the names and sizes it takes count for the later ones.
  Verdict judge(const ZipEntry& entry);

 private:
  bool with_manifest_;
  std::set<std::string> seen_;
  std::uint64_t total_ = 0;
};

}  // namespace damvex
