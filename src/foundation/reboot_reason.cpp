/*
 * Writes the given reason plus a line end to one fixed file in the web root.
 */
#include "foundation/reboot_reason.hpp"

#include <string>

#include "foundation/atomic_write.hpp"
#include "platform/platform.hpp"

namespace damvex {

void writefile_reboot_alive(std::string_view reason) {
  write_textfile_atomic(root_path("/var/www/html/reboot_alive.dat"), std::string(reason) + "\n");
}

}  // namespace damvex
