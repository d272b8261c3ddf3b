#pragma once

#include <string>

namespace damvex {

// The restore marker: while it exists, a restore is prepared for the next start.
std::string dateiname_restore_pending();
bool restore_pending_marker_exists();

// At a normal start, right after the single-instance guard: applies a prepared restore, cleans up
// a completed one or rolls back an interrupted one; true when restored data is in use. A failed
// restore or rollback throws, and the start ends. Until restores are built nothing is prepared
// here, so it answers false.
bool apply_pending_restore_early();

// What a prepared restore records in its marker.
struct RestoreMarker {
  std::string restore_id;
  std::string source_backup;
  bool legacy_without_manifest = false;
};

// Checks the archive at `path` and stages it for the next start; throws `Error` with a German
// message when a check fails. Until restores are built it refuses every archive.
RestoreMarker restore_backup(const std::string& path);

}  // namespace damvex
