#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/device/restart_requests.hpp"
#include "foundation/text/event.hpp"

// The installation of what the self-update staged: at a reboot or power-off, once every thread has
// stopped, the staged program files go over their targets. A program file is never replaced while
// the program runs from it.

namespace damvex {

extern std::atomic<bool> programm_update_thread_running;
// Set by `end_all_threads`.
extern Event programm_update_stop_event;

// Moves the staged files over their targets: every staged program script, then the first staged
// start file (`/home/pi/*.sh` plus `.~update`, in name order; one named after `damvexkern` always
// goes to `/home/pi/damvexkern.sh`). True when the program file itself was replaced. Failures are
// logged, leave the old file in place and give false.
bool implement_upgrade();

// Deletes the download fragments (staged name plus ".part.<pid>.<tid>") that a crash or a power
// cut left beside the targets of the update patterns; the number removed.
int cleanup_update_part_files();

// The version text of a staged update of the program: a beta version text in a staged program file
// or program script named after `damvexkern`, else a dotted version of a staged program script
// without its "v"; none otherwise.
std::optional<std::string> detect_pending_program_update_version();

// The first beta version text in `bytes` ("v6.7 beta 2 (01.09.2026)": at a word boundary an
// optional "v", digits "." digits, optionally "." digits, white space, "beta" in any case, white
// space, digits, optional white space and a date "(DD.MM.YYYY)"), as it stands; ASCII word
// boundaries, white space and digits.
std::optional<std::string> find_beta_version_text(std::string_view bytes);
// The first dotted version in `bytes` (at word boundaries an optional "v" or "V", digits "."
// digits and optionally "." digits), without its "v".
std::optional<std::string> find_dotted_version_text(std::string_view bytes);

}  // namespace damvex
