#pragma once

#include <string>
#include <string_view>

namespace damvex {

// The restart-reason file reboot_alive.dat in the web root, below the file-system root.
std::string dateiname_reboot_alive();

// Replaces the whole restart-reason file `dateiname_reboot_alive()` with `reason`, right
// before a restart that the system triggers itself; the last writer wins. The start-up reads its
// first line and deletes it. A failure throws `Error`.
void writefile_reboot_alive(std::string_view reason);

// What a reboot marker says about a reboot now. A repair that reboots keeps a marker of its last
// reboot, so that a fault the reboot cannot mend does not reboot the device again and again.
struct RebootMarkerLock {
  bool locked = false;
  // Why the marker could not be evaluated ("<type>: <text>"); empty when it could.
  std::string error;
};

// No marker: no lock. Otherwise its age is the wall time minus its modification time; a negative
// age (the clock stands before the marker's time, as before the first time synchronisation after
// a restart) is replaced by the time since `started_monotonic`. Locked while the age is below
// `min_interval_s`; a marker that cannot be evaluated locks.
RebootMarkerLock reboot_marker_lock(const std::string& marker, double min_interval_s, double started_monotonic);

// Writes "<unix seconds>\n<reason>\n" to `marker` atomically; a failure throws.
void write_reboot_marker(const std::string& marker, std::string_view reason);

}  // namespace damvex
