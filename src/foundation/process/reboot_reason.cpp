/*
 * Writes the small text files that accompany a reboot and judges from a marker's age whether
 * another one may follow. The age comes from the file's modification time, not from the seconds
 * written inside, so each rewrite of a marker starts its lock time again.
 */
#include "foundation/process/reboot_reason.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "foundation/files/atomic_write.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::string dateiname_reboot_alive() { return root_path("/var/www/html/reboot_alive.dat"); }

void writefile_reboot_alive(std::string_view reason) {
  write_textfile_atomic(dateiname_reboot_alive(), std::string(reason) + "\n");
}

RebootMarkerLock reboot_marker_lock(const std::string& marker, double min_interval_s, double started_monotonic) {
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    // Thrown and caught on the spot because `current_failure_text` takes its text from the
    // exception being handled.
    try {
      throw std::system_error(errno, std::generic_category(), "stat " + marker);
    } catch (...) {
      return {true, current_failure_text()};
    }
  }
  Clock& clock = platform().clock;
  const double wall_s = std::chrono::duration<double>(clock.wall().time_since_epoch()).count();
  const double mtime_s = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  double age = wall_s - mtime_s;
  // Example: wall time 1000 s and marker 1600 s give -600; if the start was 45 s ago, the age
  // becomes 45 and an interval of 600 locks.
  if (age < 0) {
    age = clock.monotonic() - started_monotonic;
  }
  return {age < min_interval_s, {}};
}

void write_reboot_marker(const std::string& marker, std::string_view reason) {
  const auto unix_s =
      std::chrono::duration_cast<std::chrono::seconds>(platform().clock.wall().time_since_epoch()).count();
  write_textfile_atomic(marker, std::to_string(unix_s) + "\n" + std::string(reason) + "\n");
}

}  // namespace damvex
