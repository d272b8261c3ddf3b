#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/errors.hpp"

namespace damvex {

// The restore marker: while it exists, a restore is prepared (or under way) for the next start.
std::string dateiname_backup_restore_marker();
bool restore_pending_marker_exists();

// At a normal start, right after the single-instance guard: applies a prepared restore, cleans up
// a completed one or rolls back an interrupted one; true when restored data is in use. A failed
// restore is rolled back and the start goes on with the old data (false); a rollback that fails
// throws `RestoreStateRefused`, a marker that cannot be read, written or removed its own error, and
// the start ends. Built in restore_apply.cpp.
bool apply_pending_restore_early();

// The kinds of a refused or failed restore. Journal lines and failed markers name the kind as
// `current_exception_type_name()` gives it, so that a reader sees at once whether the archive,
// the device's state or the card was at fault.
class RestoreContentError : public Error {  // the archive or a staged file is not what it must be
 public:
  using Error::Error;
};
class RestoreFileMissing : public Error {
 public:
  using Error::Error;
};
class RestoreStateRefused : public Error {  // the device's restore state forbids the step
 public:
  using Error::Error;
};
class RestoreSystemError : public Error {  // a file operation failed; the text carries the errno's
 public:
  using Error::Error;
};
// Throws `RestoreSystemError` with "<what>: <the errno's text>" and the errno.
[[noreturn]] void restore_system_failure(const std::string& what, int err);

inline constexpr int restore_schema_version = 1;
inline constexpr std::string_view restore_scope_managed_overlay = "managed_overlay";

struct RestorePlanFile {
  std::string path;    // canonical relative path
  std::string sha256;  // of the extracted content
  std::uint64_t size = 0;
};

// `restore_plan.json` in the staging folder.
struct RestorePlan {
  std::string restore_id;
  std::string created_at;  // UTC, YYYY-MM-DDTHH:MM:SSZ
  std::string source_backup;
  bool legacy_without_manifest = false;
  std::vector<RestorePlanFile> files;  // sorted by path
};
nlohmann::ordered_json restore_plan_json(const RestorePlan& plan);

// `damvex_restore_pending.json`: what a prepared restore records, and how far its start got.
struct RestoreMarker {
  std::string state = "prepared";
  std::string restore_id;
  std::string staging_path;  // absolute
  std::string plan_sha256;
  std::string source_backup;
  bool legacy_without_manifest = false;
  std::string created_at;
  std::optional<std::string> rollback_path;
  std::optional<std::string> applying_at;
  std::optional<std::string> completed_at;
};
nlohmann::ordered_json restore_marker_json(const RestoreMarker& marker);

// The restore's JSON files: indent 2, keys sorted, UTF-8 as it is, one final line end; synced and
// renamed into place. Returns the bytes written, for the digest the marker keeps of the plan.
std::string write_restore_json(const std::string& path, const nlohmann::ordered_json& document);

// True when `path`, with every link resolved, is `root` (resolved) or lies below it; any error
// gives false.
bool _restore_path_inside(const std::string& path, const std::string& root);
// The most a restore reads of one JSON file (a marker, a plan, a staged settings file).
inline constexpr std::size_t restore_json_read_cap = std::size_t{64} << 20;
// The file as a UTF-8 JSON object; anything else throws `RestoreContentError`
// ("JSON-Objekt erwartet: <path>"), a file that cannot be read `RestoreSystemError`.
nlohmann::ordered_json _load_json_object(const std::string& path);
// The same check of a text already read from `path`.
nlohmann::ordered_json parse_restore_json_object(const std::string& text, const std::string& path);
// The journal line "[Restore] <message>"; standard error when the journal fails; never throws.
void _restore_log(std::string_view message, std::string_view level = "info");

}  // namespace damvex
