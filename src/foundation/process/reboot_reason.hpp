#pragma once

#include <string_view>

namespace damvex {

// Replaces the whole restart-reason file `dateiname_reboot_alive()` with `reason`, right
// before a restart that the system triggers itself; the last writer wins. The start-up reads its
// first line and deletes it. A failure throws `Error`.
void writefile_reboot_alive(std::string_view reason);

}  // namespace damvex
