#pragma once

#include <string>

namespace damvex {

// How the process was started and by whom.
struct RunContext {
  // "rc_local_auto" (boot scripts, or neither terminal nor SSH), "ssh_manual" (from an SSH
  // session), "console_manual" (from a terminal that is no SSH session).
  std::string mode;
  std::string invoking_user;
  std::string effective_user;
  bool has_tty = false;  // standard input or standard output is a terminal
  bool is_ssh = false;
};

// The whole record as one text, for a mode outside the three.
std::string run_context_text(const RunContext& context);

RunContext detect_run_context();
// The user who started the program: the sudo caller when root, else the real user.
std::string get_invoking_user();

// Settles `usercontext_is_root`, `usercontext` and `usercontext_verbose` (text/session_facts.hpp)
// from the run context and whether a local screen is connected. Only a normal or restore start
// does this.
void apply_run_context(const RunContext& context, bool screen_connected);

}  // namespace damvex
