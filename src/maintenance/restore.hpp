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

}  // namespace damvex
