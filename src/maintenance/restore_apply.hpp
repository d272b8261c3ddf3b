#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "maintenance/restore.hpp"

namespace damvex {

// The start-up half of a restore (`apply_pending_restore_early`, maintenance/restore.hpp) and the
// pieces the command line reuses. Markers and plans are handled as the JSON objects read from
// disk, so that a failed marker keeps every key the live one had, whatever its types.

// A staging folder whose plan and files were checked again against the marker.
struct VerifiedRestorePlan {
  std::string staging_directory;
  std::string files_directory;
  nlohmann::ordered_json plan;
  std::vector<RestorePlanFile> files;  // in plan order
};

// `rollback_plan.json` of a rollback set: one item per target, in the order the set was taken.
struct RollbackItem {
  std::string path;  // relative to the web root
  bool existed = false;
  std::string sha256;  // of the copy in `files/`, when it existed
  // A link stood there (a front end's link to another file): it is put back as that link, with
  // this text, and no copy is taken of what it leads to.
  std::optional<std::string> link;
};
struct RollbackPlan {
  std::string restore_id;
  std::vector<RollbackItem> files;
};
nlohmann::ordered_json rollback_plan_json(const RollbackPlan& plan);

// The transient files of the web root that a restore removes and a rollback brings back, relative
// to the web root: the settings page's pending edit and the browser marker.
std::vector<std::string> restore_transient_files();

// The web root without its final "/".
std::string restore_web_root();
// True when the entry `path` itself (its folder with links resolved, and its name) lies in `root`:
// a link at the name is judged where it stands, not where it leads.
bool restore_entry_inside(const std::string& path, const std::string& root);
// The path of a plan item when it is canonical and safe, as the staging writes it; else none.
std::optional<std::string> restore_plan_item_path(const nlohmann::ordered_json& item);

// fsync of a directory through the file-system facility; a failure throws `RestoreSystemError`.
void _fsync_directory(const std::string& path);

// The marker's `staging_path` must lie below `verzeichnis_backup_restore` (links resolved); the plan's
// digest, id and every staged file's size and digest must be those recorded. Throws the error
// kinds of maintenance/restore.hpp with the texts the journal and the failed marker show.
VerifiedRestorePlan _load_and_verify_restore_plan(const nlohmann::ordered_json& marker);
// Copies every target the plan will overwrite, and the transient files, into
// `verzeichnis_backup_restore_rollback/<restore_id>`; refuses a target that is a link or lies
// outside the web root before anything is copied. Returns the set's folder and its plan.
std::pair<std::string, RollbackPlan> _create_restore_rollback(const nlohmann::ordered_json& marker,
                                                              const VerifiedRestorePlan& plan);
// What the bytes of a publish must digest to, and the text of the error when they do not; the
// check comes before the rename, so a file swapped after its first check never lands.
struct ExpectedDigest {
  std::string sha256;
  std::string mismatch;  // the `RestoreContentError`'s text
};
// The mode and group the program gives a file of the web root that it writes itself, for a target
// that a restore creates: the settings file and its copies, with the legacy `damvex_config.csv`
// and its `.bak`, the settings' own (0640, www-data), the plug device file and the WLAN scan file
// 0640 in the group www-data; every other file 0644 and no group of its own.
struct CreatedTargetMode {
  mode_t mode = 0644;
  std::optional<std::string> group;
};
CreatedTargetMode restore_created_target_mode(const std::string& target);
// Replaces `target` atomically by a copy of `source` (through `target.restore_tmp`), keeping the
// permission bits and owner of the regular file it replaces; a new one, and one in place of a link
// or other entry, takes `restore_created_target_mode` (a refused owner or group change is ignored).
void _publish_restore_file(const std::string& source, const std::string& target,
                           const std::optional<ExpectedDigest>& expected = std::nullopt);
// Removes, for every valid path of the plan, the target's `.tmp`, `.~tmp` and `.restore_tmp`
// leftovers and the two transient files, each only when it lies in the web root and is a file or
// a link; syncs every folder that lost an entry.
void _cleanup_restore_transients(const nlohmann::ordered_json& plan);
// Puts every target of a rollback set back: copies checked by digest are published (and stay, so
// that a rollback can be repeated), targets that did not exist are removed.
void _rollback_restore(const std::string& directory);
// Writes `damvex_restore_pending.json.failed.<id>` with state "failed", `failed_at` and `error`,
// then removes the live marker and syncs its folder. Errors pass on.
void _archive_failed_restore_marker(const nlohmann::ordered_json& marker, std::string_view reason);
// The suffix of a failed marker's name for a restore id: every run of characters other than
// A-Z, a-z, 0-9, "_", "." and "-" as one "_", at most 80 characters; empty ids give none.
std::string failed_marker_suffix(std::string_view restore_id);

// Moves `from` to `to` by the file-system facility's rename; across file systems (EXDEV) a file is
// copied, synced and unlinked, a link made anew and a folder moved entry by entry. Nothing is
// followed through a link.
void move_restore_entry(const std::string& from, const std::string& to);

// A marker's text value, empty when the key is missing or holds no string.
std::string marker_text(const nlohmann::ordered_json& marker, std::string_view key);
// Writes the marker in the restore's JSON layout.
void write_restore_marker(const nlohmann::ordered_json& marker);

}  // namespace damvex
