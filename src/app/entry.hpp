#pragma once

namespace damvex {

// The program: start-up, then the minute loop. The platform is installed by the caller. It does
// not return: every end goes through the one process end, a failure that escapes the start with
// its error on standard error and exit code 1.
[[noreturn]] void damvex_main(int argc, char** argv);

}  // namespace damvex
