#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace damvex {

// The reason of the main loop's permitted block while a backup is made. The synchronisation to
// the backup server can outlast the system watchdog's limit for the main loop, so the block
// covers the whole backup, whoever calls it.
inline constexpr std::string_view backup_watchdog_block_reason = "Backup";

// The extensions of the managed files, the files below the web root that a backup holds and a
// restore may bring back.
inline constexpr std::array<std::string_view, 7> backup_dateierweiterungen = {".dns", ".info", ".bak", ".csv",
                                                                             ".dat", ".json", ".jsonl"};
inline constexpr std::string_view backup_manifest_name = "damvex_backup_manifest.json";
// What a restore takes of one archive: so many files and bytes at most. A backup takes no more
// (by `backup_precedence`, the settings first), which also bounds its work inside the main loop's
// permitted block whatever the web server's user leaves in the web root (a sparse file of a
// terabyte costs it nothing).
inline constexpr std::size_t backup_restore_max_files = 5000;
inline constexpr std::uint64_t backup_restore_max_unpacked_bytes = 536870912;
inline constexpr int backup_manifest_format_version = 2;

// The lower-case text after the last dot of a file name, empty when there is none or the only dot
// begins the name (".bak" has none).
std::string managed_extension(std::string_view name);
// Whether a file of that name (the last path segment) is a managed file. The one test for backups,
// restores and uploads.
bool is_managed_file_name(std::string_view name);

// One archived file as the manifest names it.
struct BackupManifestFile {
  std::string path;        // the member name
  std::uint64_t size = 0;  // uncompressed bytes
  std::string sha256;      // 64 lower-case hex digits of the uncompressed content
};

// The last member of every archive: what it holds, so that a restore can check it.
struct BackupManifest {
  int backup_format = backup_manifest_format_version;
  std::string created_at;  // UTC, YYYY-MM-DDTHH:MM:SSZ
  std::string program_version;
  std::string restore_scope = "managed_overlay";
  std::vector<BackupManifestFile> files;  // sorted by path
};

// The manifest as the archive holds it: keys in their order, indent 2, UTF-8 as it is, one final
// line end.
std::string backup_manifest_text(const BackupManifest& manifest);

// A manifest read from an archive, which may come from an upload, refused with the restore's texts.
class BackupManifestError : public Error {
 public:
  using Error::Error;
};
// The most a manifest member may hold, and the largest size one of its entries may declare.
inline constexpr std::uint64_t backup_manifest_max_bytes = 4194304;
inline constexpr std::uint64_t backup_manifest_max_file_size = 536870912;
// Reads a manifest: a JSON object with `backup_format` 2 and a `files` list of safe paths, distinct
// under case folding (never the manifest's own name), sizes within `backup_manifest_max_file_size`
// and SHA-256 digests (lower-cased); numbers may also come as decimals, booleans or digit texts. Paths come back in their canonical form. Throws `BackupManifestError`.
BackupManifest read_backup_manifest(std::string_view text);

// Why no archive can ever hold a managed file of the web root under this name (its path below the
// web root, "/" between folders): the manifest's own name at the top, a name that
// `_safe_restore_member_name` does not keep as it stands, a name that is not UTF-8, a name that
// libzip refuses (`zip_refuses_member_name`), a name longer than a restore can place
// (`restore_member_name_max`). None when an archive can hold it.
std::optional<std::string_view> name_no_archive_holds(std::string_view name);
inline constexpr std::string_view restore_path_too_long_reason = "Pfad zu lang fuer einen Restore";
// A folder directly below the web root named `backup` in another letter case: the restore refuses
// every member below it, so no archive can hold what lies there.
bool is_reserved_backup_folder(std::string_view name);
inline constexpr std::string_view reserved_folder_reason = "Ordnername ist einem Restore vorbehalten";
inline constexpr std::string_view case_collision_reason =
    "gleicher Name wie eine fruehere Datei bis auf Gross- und Kleinschreibung";

// Which managed files a backup takes first where the restore's caps leave no room for all: the
// settings file and its copy at the top of the web root, which no cap leaves out; then the other
// files the program writes itself (the tank folder, the status and data files, the day files);
// then the rest of the web root. `name` is the path below the web root.
enum class BackupPrecedence { settings, program, other };
BackupPrecedence backup_precedence(std::string_view name);
// Of names equal under case folding an archive holds one: the first by precedence, then in the
// walk's order (the order of `names`). True for each name an archive may hold.
std::vector<bool> held_under_case_folding(const std::vector<std::string>& names);

// A file of the web root that a backup left out, and why; a folder's name ends in "/".
struct BackupLeftOut {
  std::string name;
  std::string reason;
};

// Makes one archive of the web root's managed files in the repository, classes and prunes the
// archives there and then synchronises to the backup server when one is switched on. The archive
// is checked as a restore checks it before it is logged as made, and the files left out are named
// in one backup-log line. Declares the main loop's permitted block for its whole run; the archive
// step's errors reach the caller, after the backup log's FEHLER line, with no archive left under
// its name.
void create_backupfile();
// Creates the repository (0750, the web server's group), and the upload folder (www-data's, mode
// 755), when missing; a file, link or FIFO in the place of one of them, or of `backup` itself, is
// moved aside first. False when the repository cannot be had: the backup then makes no archive.
bool check_and_create_directory();
// Writes the archive `zip_file_name` of the managed files below `directory_path` (a folder path
// ending in "/"), with its manifest last, under a hidden temporary beside it that is renamed into
// place once the archive is whole and on disk. Before the manifest is added, the archive's central
// directory and its settings files go through the restore's own checks: a member that only its
// compression ratio would have refused is stored without compression, a settings file other than
// the settings file itself that the settings check refuses is left out; any other refusal fails
// the archive with the restore's error, and so do members without a settings file that the
// restore takes. Before anything is written, the members are fitted to the restore's caps (the
// count, the bytes, the manifest's `backup_manifest_max_bytes`) by their precedence: the settings
// file and its copy always, the program's other files next; a night whose program files alone
// break a cap fails. Each file a cap leaves out is named with the cap it would break beside what
// the archive holds. The manifest then goes through `read_backup_manifest`. On an error the
// temporary goes and the error passes on. Returns the files left out: those of the walk's name
// rules in its order, then those of the caps and of case folding in the walk's order, then the
// restore checks'.
std::vector<BackupLeftOut> zip_directory(const std::string& directory_path, const std::string& zip_file_name);
// The same, the files left out appended to `left_out` as they are found, so that a caller still
// has them when the archive fails.
void zip_directory(const std::string& directory_path, const std::string& zip_file_name,
                   std::vector<BackupLeftOut>& left_out);
// Gives every unclassed archive name in `directory` its retention class suffix; an archive with an
// impossible date goes.
void rename_backup_files(const std::string& directory);
// Applies the retention rule to the classed archives in `directory`.
void cleanup_backups(const std::string& directory);

// The canonical relative form of an archive member name or manifest path, none when it is unsafe:
// backslashes as "/", no leading "/", no drive letter, no empty, "." or ".." segment once repeated
// "/", "." segments and a final "/" are gone, no NUL.
std::optional<std::string> _safe_restore_member_name(std::optional<std::string_view> name);

}  // namespace damvex
