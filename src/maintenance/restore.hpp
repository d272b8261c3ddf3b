#pragma once

#include <string>

namespace damvex {

// The restore marker: while it exists, a restore is prepared for the next start.
std::string dateiname_restore_pending();
bool restore_pending_marker_exists();

}  // namespace damvex
