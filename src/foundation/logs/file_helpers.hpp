#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/safe_files.hpp"

namespace damvex {

// File operations that may touch other users' files run as commands through `run_cmd`, so that
// they gain root rights through `sudo -n` when the process is not root. Paths are device paths
// already below the file-system root (built with `root_path`); "--" keeps a path that begins
// with "-" from being read as an option. Below the folders that another user can write
// (foundation/logs/safe_files.hpp) none of them reads, writes, copies or changes the owner or
// mode of what a planted link leads to: a path whose folder is reached through a link is refused
// (rc 1, "Link im Pfad: <path>"; `delete_file` passes such a match over).

// Expands the pattern (glob(3), sorted) and runs `rm -f` on every match that is not a directory.
CommandResult delete_file(const std::string& pattern);
// The same, passing over the matches that `keep` keeps.
CommandResult delete_file(const std::string& pattern, const std::function<bool(const std::string&)>& keep);
// `rm -rf` (which never follows a link in the tree); refuses "/", ".", "..", relative paths and
// paths outside the file-system root, and a path whose folder is reached through a link.
CommandResult delete_path(const std::string& path);
// The start's clean-up of what a power cut left at the names the pattern takes (glob(3)): a file
// or a link goes (`rm -f`, the link itself and never what it leads to), a folder, FIFO, socket or
// device is kept aside with its boot-log line (`clear_planted_entry`), except one kept aside
// before (`kept_aside_name`), which stays for a look. Matches that `keep` keeps stay; so does what
// lies behind a link on the way.
void clear_stale_entries(const std::string& pattern, const std::function<bool(const std::string&)>& keep);
bool check_file_exists(const std::string& pattern);
// Whether something stands at the path (std::filesystem::exists; an error reads as no).
bool file_exists(const std::string& path);
// Whether something stands at the name itself, a link counting as itself (lstat).
bool exists_no_follow(const std::string& path);
// Whether the path leads to a folder (stat: a link to a folder counts).
bool is_directory(const std::string& path);
// Whether a regular file stands at the name itself, not a link to one (lstat).
bool regular_file_at(const std::string& path);
// The last part of a path ("" after a final slash) and the path of its folder.
std::string base_name(std::string_view path);
std::string parent_of(const std::string& path);
// The matches of the pattern (glob(3), sorted) that are not directories.
std::vector<std::string> list_files(const std::string& pattern);
bool check_execute_permission(const std::string& file);
// Below the folders others can write, through a checked descriptor only
// (`change_owner_of_guarded_file`: a regular file with one link or a folder; a link, a hard link,
// a FIFO or nothing keeps its owner, rc 1 with the reason); elsewhere `chown -h`: a link at the name
// changes owner itself, never its target.
CommandResult chown_file(const std::string& owner, const std::string& path);
// The mode (octal, or chmod's "+x", "go-w") set through a descriptor opened without following a
// link (`set_file_mode`); no command runs.
CommandResult chmod_file(const std::string& path, const std::string& mode);
CommandResult move_rename_file(const std::string& source, const std::string& target);
// The helper's own `cp -f`: the source read as `read_file_text` reads it, the target created afresh
// (`create_file_afresh`) with the source's mode; with `keep_times_and_mode` also the source's
// times. Failures give rc 1 and a cp-like error text.
// A source below the folders others can write that has more than one link is refused (a hard link
// planted there may name a root file).
CommandResult copy_file(const std::string& source, const std::string& target, bool keep_times_and_mode = false);
// `copy_file` onto a new temporary for `target` under a name nobody can know beforehand
// (`create_temporary_beside`), named in `tmp` on success; a failed copy removes it (`tmp` empty).
CommandResult copy_to_temporary_beside(const std::string& source, const std::string& target, std::string& tmp,
                                       bool keep_times_and_mode = false);
CommandResult file_link(const std::string& link_target, const std::string& link_path);
// `mkdir -p` through `make_directories`, never through a folder link below a guarded folder.
CommandResult make_directory(const std::string& path);
// The whole content of a file read directly (no command, `open_for_reading`), or none when it is
// missing, cannot be read or is refused; `error` then receives the reason (strerror, or the
// refusal's text). A file larger than `max_bytes` (by default `default_read_cap`: 1 MiB below the
// web root and /var/log/damvex/) counts as unreadable (`over_cap_reason`).
std::optional<std::string> read_file_text(const std::string& path, std::string* error = nullptr,
                                          std::optional<std::size_t> max_bytes = std::nullopt);
// `read_file_text` for a reader that puts what it read where others can read it (a web file, an
// archive, a log line, a mail) from a name that another user can plant: the file is opened as
// `open_for_web_copy` opens it (a regular file reached without any link, with one name only, that
// `web` could read itself), so that a link or hard link to a root file brings none of its bytes
// there; none and the reason otherwise.
std::optional<std::string> read_file_for_copy(const std::string& path, std::string* error = nullptr,
                                              std::optional<std::size_t> max_bytes = std::nullopt,
                                              const WebUser& web = web_server_user());
// Bytes of an existing file; -1 when it is missing or unreadable (a read error goes to the
// error log).
std::int64_t get_filesize(const std::string& path);
// Atomic rename of source onto target; rc 0, 2 (source missing), 5 (other error) or that of the
// `mv -f` fallback after a refused permission.
CommandResult os_replace_file(const std::string& source, const std::string& target, double timeout_s = 8.0);

}  // namespace damvex
