#include "foundation/process/reboot_reason.hpp"

#include <string>

#include "foundation/files/atomic_write.hpp"
#include "foundation/startup/startup_control.hpp"

namespace damvex {

void writefile_reboot_alive(std::string_view reason) {
  write_textfile_atomic(dateiname_reboot_alive(), std::string(reason) + "\n");
}

}  // namespace damvex
