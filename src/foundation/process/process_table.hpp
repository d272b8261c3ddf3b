#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace damvex {

// What the start-up reads of the process table below /proc. `entry` is "self" or a process id;
// every reader answers none or empty for an entry that cannot be read (a process that ended
// meanwhile, a permission refusal).

// The whole text of /proc/<entry>/<name>, or of /proc/<name> for the empty entry.
std::optional<std::string> read_proc_file(std::string_view entry, std::string_view name);
// The arguments of /proc/<entry>/cmdline (NUL-separated).
std::vector<std::string> proc_cmdline(std::string_view entry);
// /proc/<entry>/stat from field 3 on: split after the last ")", since the command name itself
// may hold blanks and parentheses. Index 0 is field 3 (the state).
std::optional<std::vector<std::string>> proc_stat_fields(std::string_view entry);
// Field 4 of the stat line.
std::optional<int> proc_parent_pid(std::string_view entry);
// Field 22 of the stat line (clock ticks after boot) in seconds.
std::optional<double> proc_start_seconds(std::string_view entry);
// The effective user id of the "Uid:" line of /proc/<entry>/status.
std::optional<unsigned> proc_effective_uid(std::string_view entry);
// The paths of /proc/<entry>/cgroup, one per line: the text after the second colon
// ("0::/system.slice/damvex.service").
std::vector<std::string> proc_cgroup_paths(std::string_view entry);
// The kernel's clock-tick rate of the stat times.
double clock_ticks_per_second();

// Words joined by single blanks.
std::string join_words(const std::vector<std::string>& words);

// The program's arguments after its own name, as /proc/self/cmdline holds them.
std::vector<std::string> program_arguments();

}  // namespace damvex
