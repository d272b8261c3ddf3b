#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The check a downloaded program file must pass before it is staged. The program is one compiled
// file, so in place of an interpreter's syntax check it is read as an ELF file: it must be a
// program for the board it is to run on, and whole. It is never run.

namespace damvex {

// What is wrong with `candidate` (the file's bytes) as a program beside the running one, whose
// first bytes are `running_header`; none when nothing is. It tests the ELF magic, class, byte
// order and machine against the running program's, the file type (executable or shared object),
// that the program headers and every loadable segment lie inside the file, and that a requested
// interpreter exists (`interpreter_exists` is asked with its absolute device path).
std::optional<std::string> program_file_problem(std::string_view candidate, std::string_view running_header,
                                                const std::function<bool(const std::string&)>& interpreter_exists);

// The check on a file below the file-system root, against the running program
// (`/proc/self/exe`), with interpreters looked up below the root. Throws std::runtime_error
// "Programmdatei-Pruefung fehlgeschlagen: <detail>".
void check_program_file(const std::string& path);

}  // namespace damvex
