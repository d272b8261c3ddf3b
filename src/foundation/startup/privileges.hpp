#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logs/command_runner.hpp"

namespace damvex {

// The rule that lets the owner and the group `netdev` manage NetworkManager (WLAN settings, their
// secrets, network control) without a password.
inline constexpr std::string_view polkit_rule_path = "/etc/polkit-1/rules.d/10-nm-wifi-pi.rules";
// Set to "1" in the environment of the process re-executed as root.
inline constexpr const char* damvex_elevated_variable = "DAMVEX_ELEVATED";

// The rule's ten lines for `user`, each ending in LF.
std::string polkit_rule_text(std::string_view user);

// Makes the process root (re-executing it through sudo, pkexec or su), installs the polkit rule
// for `user` and checks that the D-Bus client is usable. A failed polkit step leaves one journal
// warning and the start goes on; no way to become root, a failed re-exec or no D-Bus client end
// the process with exit code 1 after the message went to the journal.
void ensure_privileges(std::string_view user = "pi", bool enforce_polkit = true, bool require_dbus = true);

// The effective user id is 0.
bool _is_root();

struct Elevators {
  std::optional<std::string> sudo;
  std::optional<std::string> pkexec;
  std::optional<std::string> su;
};
// Each tool from the search path, else at its usual place when it is there.
Elevators _resolve_elevators();

// Replaces the process by the program's executable run as root, with the process's own arguments
// and `DAMVEX_ELEVATED` "1". Returns only by throwing `Error`.
[[noreturn]] void _reexec_as_root_binary();

// True when it changed the rule file or the group membership; throws `Error` on a failure.
bool _ensure_polkit_rule(std::string_view user = "pi", std::string_view rule_path = polkit_rule_path);

// The group's id is among the user's groups (primary group included); false on any error.
bool _in_group(std::string_view user, std::string_view group);

// Runs a command directly: no `sudo -n`, the environment as it is. Throws `Error` on a time-out
// ("Command timeout after <s>s: <command>"), when it cannot start, and with `check` on a non-zero
// return code ("Command failed: <command>", "rc=<code>", the standard error); the outputs are
// returned as the command wrote them.
CommandResult _run(const std::vector<std::string>& command, bool check = true, double timeout_s = 30.0);

// One word for a POSIX shell: in single quotes, a quote written as '\''.
std::string shell_quote(std::string_view word);

}  // namespace damvex
