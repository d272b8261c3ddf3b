#pragma once

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace damvex {

// Only one controller may drive the relay and the shared files. The holder of the lock writes
// "pid=<process id> version=<version>" into the file; the lock ends with the process, the file
// stays. It lies in the service's own runtime folder (the unit's `RuntimeDirectory`, 0700), never
// in a folder that every user can write, where anyone could hold a lock of that name and so stop
// every start for good; a lock file there that is not root's own, or a link, is replaced, never
// used.
inline constexpr std::string_view instance_lock_folder = "/run/damvex";
inline constexpr std::string_view instance_lock_path = "/run/damvex/damvexkern.lock";
inline constexpr double instance_lock_wait_seconds = 15.0;
inline constexpr double instance_lock_retry_seconds = 0.25;
// Another instance runs: the new start ends with this code.
inline constexpr int exit_code_instance_running = 75;

// The descriptor of the held lock for the life of the process; -1 while none is held.
extern std::atomic<int> instance_lock_fd;

// The guard of a normal and a restore start: returns only when this process holds the lock and no
// other instance runs without it; otherwise it ends the process (75 for another instance, 1 when
// the lock cannot be set up or the check fails).
void check_running_damvexkern();

// Takes the lock within the wait or ends the process; true at once when it is already held.
bool _acquire_damvex_instance_lock();
// This process and its ancestors. Only processes of user 0 count as running instances: another
// user's process of that name drives no relay.
std::set<int> _get_own_process_lineage_pids();
// The program path when a command line runs this program (names compared ignoring case);
// none for inline shell code and for anything else.
std::optional<std::string> _get_damvex_process_target(const std::vector<std::string>& argv);

}  // namespace damvex
