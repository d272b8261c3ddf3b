#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"

namespace damvex {

// The root service must never read or write through a link that another user planted. The web
// server's user can write into the web root, `pi` owns /home/pi/ and /var/log/damvex/, everybody
// may write into /var/tmp/: there a name, or a folder on the way to it, may be a link or a FIFO
// meant to make root write into /etc/shadow or show it on a page. Every open, create, copy, owner
// and mode change below those folders goes through the helpers here. Paths are device paths below
// the file-system root (`root_path`); the helpers work the same on any other path, where only the
// last component is guarded.

// The folders the root service writes and another user can write too, below the file-system root,
// without a final "/".
std::vector<std::string> folders_others_can_write();
// The folders whose files a read may reach through a link: the web root and /var/log/damvex/ (the
// SFTP client's log, which the web root links to).
std::vector<std::string> folders_links_may_lead_to();

// The reason a read gives for a link that leads out of `folders_links_may_lead_to`.
inline constexpr std::string_view link_outside_reason = "Link ausserhalb des Webverzeichnisses";

// Creates `path` afresh: whatever stands at the name (a link or a file) is removed, then the file
// is created with O_CREAT | O_EXCL | O_NOFOLLOW and opened with `flags` (O_WRONLY unless given).
// Below a folder of `folders_others_can_write` the folders on the way are passed only where no link
// stands, and a folder, FIFO, socket or device at the name is first kept aside with its boot-log
// line (`clear_planted_entry`), so that a fixed name that a peer or the front end needs cannot be
// blocked for good. With a `mode` the file has exactly that mode (fchmod, past the umask). A link
// planted between the removal and the create makes it fail (EEXIST); an invalid descriptor with
// `errno` set on failure.
UniqueFd create_file_afresh(const std::string& path, std::optional<mode_t> mode = std::nullopt,
                            int flags = O_WRONLY);
// A temporary for `target` in the target's folder, under a name that nobody can know beforehand:
// ".<target's name>.<12 random letters and digits>.tmp", created with O_CREAT | O_EXCL |
// O_NOFOLLOW (another name where one is taken), the folders on the way passed as
// `create_file_afresh` passes them, so that nothing planted can stand at it. The name stays out of
// every pattern a reader of the folder takes ("*.csv", "email.*", "messdaten_*"), and the start's
// clean-up knows it by `temporary_name_form`. An invalid descriptor and `errno` on failure.
struct NewTemporary {
  UniqueFd fd;
  std::string path;
};
NewTemporary create_temporary_beside(const std::string& target, std::optional<mode_t> mode = std::nullopt,
                                     int flags = O_WRONLY);
// The 12 random letters and digits of such a name, for a work file whose name keeps a form of its
// own (the backup's `.partial-<pid>-<letters>`).
std::string random_name_letters();
// True for a file name (no folder) of the form `create_temporary_beside` gives.
bool temporary_name_form(std::string_view name);
// The glob pattern that takes every such temporary in a folder (with the final "/").
inline constexpr std::string_view temporary_pattern = ".*.tmp";
// Opens a log for appending (created when missing) without following a link: ELOOP for a link at
// the name or on the way, EINVAL for a name that is no regular file (a FIFO does not block), EMLINK
// for a file with more than one link (another name of it may lie where the web server's user
// cannot go, a root file that each line would grow), with `errno` set. `extra_flags` are added;
// O_TRUNC empties the file only after those checks.
UniqueFd open_for_appending(const std::string& path, int extra_flags = 0);
// True when an error of `open_for_appending` or `create_file_afresh` means a link, a hard link or
// a file that is no regular file stood in the way, refused on purpose: no case for a repair.
bool refused_as_planted(int err);

// Opens a file for reading. Below the web root and /var/log/damvex/ the path is resolved first:
// a target outside `folders_links_may_lead_to` is refused (`link_outside_reason`), a FIFO, socket
// or device without opening it, and the opened descriptor is checked again (type by fstat, real
// path through the file-system facility) so that a link swapped in meanwhile is refused as well.
// Elsewhere the file is opened as it stands. An invalid descriptor and `reason` (strerror or the
// texts above) on failure.
UniqueFd open_for_reading(const std::string& path, std::string& reason);
// Opens a regular file for reading without following a link anywhere on the way or at the name
// (below a folder of `folders_others_can_write`; elsewhere only at the name), without blocking on
// a FIFO, and checks the opened descriptor's type, so that a name swapped for a link or a FIFO
// meanwhile is refused too. For the files whose content steers the root service (the front end's
// command files), where even a link inside the web root is not taken. An invalid descriptor and
// `reason` (strerror, or `not_regular_file_reason`) on failure.
UniqueFd open_regular_without_link(const std::string& path, std::string& reason);
inline constexpr std::string_view not_regular_file_reason = "keine regulaere Datei";
// Why the front end's command files over their cap are refused.
inline constexpr std::string_view too_large_reason = "Datei zu gross";
// What the web server's user could read by itself: the front end runs as it, so whatever the
// service copies where the front end shows it (the log search's result, a log's cut) must come only
// from such a file, never from one the service keeps at 0600 or root-only.
struct WebUser {
  std::optional<unsigned> uid;
  std::set<unsigned> groups;
  // No such account (also `WebUser{}`): its group is not known either, and a file counts when it is
  // readable beyond its owner, so that only what is sealed to its owner (0600, root-only) is refused.
  bool known = false;
};
// www-data as the account files below the file-system root list it, looked up now.
WebUser web_server_user();
// By mode, owner and group, as the kernel decides (the owner's bits for the user's own file, the
// group's for one of its groups, else the others'), for a regular file only.
bool web_user_could_read(const struct stat& st, const WebUser& web);
inline constexpr std::string_view not_web_readable_reason = "fuer den Webserver nicht lesbar";
inline constexpr std::string_view link_not_followed_reason = "Link wird nicht verfolgt";
// True for the service's own `sftp.log` link: the entry at `path` has that name, is a link and
// leads to the SFTP client's log by exactly the text the start-up gives it, so that it can show
// nothing else.
bool own_sftp_log_link(const std::string& path);
// Opens a file below the web root whose content the service copies where the web server's user
// reads it: no link is followed at the name or on the way (`link_not_followed_reason`), except
// the service's own `sftp.log` link, whose target is opened the same way; a FIFO or device is
// refused without blocking; and after the open (by fstat, so that a name swapped meanwhile counts
// as it was opened) a file with more than one name gives `hard_link_reason` (its other name may be
// a root file anywhere on the file system) and a file that `web` could not read itself
// `not_web_readable_reason`.
UniqueFd open_for_web_copy(const std::string& path, std::string& reason, const WebUser& web = web_server_user());

// Caps of the reads below the web root and /var/log/damvex/, by kind: the web server's user can put
// a file of any size there (a sparse one costs it nothing), and reading it whole would end the
// service through the out-of-memory kill, again at every start.
inline constexpr std::size_t status_file_cap = std::size_t{1} << 20;  // settings, status and table files
inline constexpr std::size_t day_file_cap = std::size_t{256} << 10;   // a day's measurement file
inline constexpr std::size_t mail_file_cap = std::size_t{8} << 20;    // a queued mail with its images
inline constexpr std::size_t log_file_cap = std::size_t{8} << 20;     // the verbose log rotates at 5 MiB
// The cap a read of `path` takes unless its reader names one: `status_file_cap` below the web
// root and /var/log/damvex/, none elsewhere.
std::optional<std::size_t> default_read_cap(const std::string& path);
// The reason of a read refused for its size.
std::string over_cap_reason(std::size_t max_bytes);

// The whole content of an open descriptor; the reason (strerror) when a read fails. With
// `max_bytes` a file larger than that (by fstat, before reading, and again by what the read
// brings) is refused with `over_cap_reason`.
std::optional<std::string> read_all(int fd, std::string& reason, std::optional<std::size_t> max_bytes = std::nullopt);

// True for a file that the service wrote itself and that nobody else can change: a regular file of
// the service's own user (root on the device) without a write bit for group or others. In a folder
// that others can write, a file whose content steers the service (a queued mail) counts only in
// this form; what another user planted at such a name is never acted on.
bool sealed_own_file(const struct stat& st);
// `sealed_own_file` for what stands at `path` (not following a link: a link is never one).
bool sealed_own_file_at(const std::string& path);

// Hands a regular file or a folder below a folder of `folders_others_can_write` to `owner` (as
// chown takes it) through a descriptor opened without following a link anywhere on the way or at
// the name (fchown through the file-system facility), so that neither a link nor a name swapped
// meanwhile redirects it: what counts is what the descriptor shows. A file with more than one link
// keeps its owner (EMLINK, `hard_link_reason`): the other name may be a root file outside the web
// root. That a regular file has one name is settled where nobody else can reach it: its name goes
// into a folder of the program's own for the look and comes back (a hard link that dropped its
// second name after the open would pass a look through the descriptor alone); a name replaced
// meanwhile keeps the owner too (EAGAIN, `replaced_meanwhile_reason`). A link at the name (ELOOP,
// `link_not_followed_reason`), a FIFO, socket or device (EINVAL, `not_regular_file_reason`) and
// nothing (ENOENT) keep theirs too. None where `path` lies elsewhere, which `chown -h` serves.
struct OwnerChangeResult {
  int err = 0;
  std::string reason;  // empty on success
};
std::optional<OwnerChangeResult> change_owner_of_guarded_file(const std::string& owner, const std::string& path);
// True when `path` lies below a folder of `folders_others_can_write`.
bool below_folder_others_can_write(const std::string& path);
// The reason for a file with `links` names.
std::string hard_link_reason(std::uint64_t links);
// True when the file the descriptor's look `st` found still stands at `name` in the open `folder`
// (AT_FDCWD for a path) as its only name. Taken after that look, it catches a hard link whose
// second name was dropped between the open and the look, which the look alone counts as one name;
// a name swapped back and forth within this one look it cannot see (`change_owner_of_guarded_file`
// settles the one name for good).
bool sole_name_at(int folder, const std::string& name, const struct stat& st);
// The reason for a name that was replaced while a change or a copy looked at it.
inline constexpr std::string_view replaced_meanwhile_reason = "Name waehrend der Pruefung ersetzt";

// Sets the mode of the file or folder `path` through a descriptor opened without following a link
// (fchmod, so that it can never change a link's target); 0 or the errno. A regular file with more
// than one link keeps its mode (EMLINK), as it keeps its owner: its other name may be a root file
// that a mode of the web server's group would open to it. Below the folders others can write the
// one name is settled as for the owner (`change_owner_of_guarded_file`).
int set_file_mode(const std::string& path, mode_t mode);
// Like `mkdir -p`, with every folder below a folder of `folders_others_can_write` made and passed
// without following a link (the folders above it are the system's own); 0 or the errno. A new
// folder gets `mode` (narrowed by the umask).
int make_directories(const std::string& path, mode_t mode = 0755);
// True when the folder holding `path` is reached without a link below its folder of
// `folders_others_can_write` (always true elsewhere): a command that takes the path (`chown -h`,
// `rm -f`) then acts on the entry itself and never on what a link leads to.
bool folder_reached_without_link(const std::string& path);

}  // namespace damvex
