#pragma once

#include <iosfwd>

namespace damvex {

// The one way the process ends: flushes the standard streams and ends with the code through the
// platform, so that no static destructor runs while threads may still be alive.
[[noreturn]] void end_process(int exit_code);
// `end_process` after flushing a command's own output stream.
[[noreturn]] void end_with(std::ostream& out, int code);

}  // namespace damvex
