#pragma once

#include <atomic>
#include <iostream>
#include <string>

namespace damvex {

// Set once `-restore -use` has been carried out, so that the second evaluation of the command
// line does not repeat it.
extern std::atomic<bool> restore_cli_use_completed;

// The backup commands of the command line, on the program's own arguments. False when the first
// argument is not `-restore`. `-restore -list` and `-restore -check <name>` end the process with
// 0; `-restore -use <name>` is carried out in the evaluation before the GPIO set-up, once, and
// gives true in both evaluations, so the start goes on; every other `-restore` form prints the
// usage and ends with 2. Errors of the forms pass to the caller. Output goes to `out`.
bool handle_restore_cli(bool pre_gpio, std::ostream& out = std::cout);

// The archive of that bare name in the repository; throws `Error` with the owner's message for a
// name with a folder part, without ".zip", outside the repository, or not a regular file.
std::string _cli_restore_repository_file(const std::string& name);

}  // namespace damvex
