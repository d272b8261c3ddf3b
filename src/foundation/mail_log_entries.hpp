#pragma once

#include <string>

#include "foundation/guarded.hpp"

namespace damvex {

// Least form until the program logs keep them: the last boot-log and error-log lines.
extern Guarded<std::string> last_bootlog_entry;
extern Guarded<std::string> last_programmerrorlog_entry;

}  // namespace damvex
