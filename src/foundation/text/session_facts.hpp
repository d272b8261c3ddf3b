#pragma once

#include <atomic>
#include <string>

#include "foundation/text/guarded.hpp"

namespace damvex {

// Who runs the program and how it was started, as far as the lowest layers need it: the logs
// print to the console and hand their files to the session's user, the command runner decides
// the `sudo -n` prefix. The start-up settles them (startup/run_context.hpp,
// startup/startup_control.hpp).

// The user who owns logs and data files: "root" for automatic starts, the invoking user for SSH
// and console starts, "pi" for maintenance commands.
extern Guarded<std::string> usercontext;
// Decides the `sudo -n` prefix of commands.
extern std::atomic<bool> usercontext_is_root;
// The context line for the journal and the boot log ("Benutzerkontext: ...").
extern Guarded<std::string> usercontext_verbose;

// False until the start reason is written, then whether the start was manual: journal lines go to
// the console while it is true.
extern std::atomic<bool> interactive_session;

// The start settled who runs the program: whether it runs as root, the user of its files and the
// context line.
void benutzerkontext_festlegen(bool ist_root, std::string benutzer, std::string kontextzeile);
// A worker started by exec works for the user of the main program that started it.
void benutzerkontext_uebernehmen(std::string benutzer);
// The start reason is written: from now on the journal lines go to the console when the start was
// manual.
void sitzungsart_festlegen(bool manueller_start);

// The value of an environment variable; empty when it is not set.
std::string env_text(const char* name);

}  // namespace damvex
