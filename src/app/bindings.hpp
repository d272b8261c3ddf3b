#pragma once

namespace damvex {

// Registers the subsystems' parts of the mechanisms that lie below them: the thread table, the
// steps of the stop sequence and of the program's ends, and the mail engine's LED. The program's
// entry makes it first of all; tests make it once per test process, as the program does.
void bind_subsystems();

}  // namespace damvex
