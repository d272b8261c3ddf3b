#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "maintenance/backup_archive.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/restore.hpp"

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

}  // namespace damvex
