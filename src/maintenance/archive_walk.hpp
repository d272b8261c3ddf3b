#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/logs/safe_files.hpp"
#include "maintenance/zip_archive.hpp"

// The walk of a folder for an archive, shared by the backup and the support archive: which files
// become members, and the checks that keep a planted link or FIFO out of an archive.

namespace damvex {

struct ArchiveWalk {
  // The sub-folder (its path below the top) is entered; unset: every one.
  std::function<bool(const std::string& name)> enter;
  // The file (its leaf and its path below the top) is a candidate; unset: every one.
  std::function<bool(const std::string& leaf, const std::string& name)> take;
  // A kernel path that a member may be read from: a link is followed only to a regular file there,
  // and what the descriptor shows must lie there too.
  std::function<bool(const std::string& real_path)> holds;
  // A candidate or folder left out, with the reason.
  std::function<void(const std::string& name, std::string_view reason)> skipped;
  // A file or folder that cannot be opened or listed is skipped; otherwise its `Error` ends the walk.
  bool skip_unreadable = false;
  // Set: a member is taken only when this user could read it itself (`web_user_could_read`, by the
  // descriptor's mode, owner and group, so a hard link to a sealed file too), since the archive
  // goes where the web server's user or somebody else reads it.
  std::optional<WebUser> readable_by;
  // A link is taken only when it is the service's own `sftp.log` link (`own_sftp_log_link`).
  bool only_own_links = false;
};

// True when `path` is `folder` or lies below it (both as the kernel names them).
bool path_inside(const std::string& path, const std::string& folder);

inline constexpr std::string_view path_too_long_reason = "Pfad zu lang";

// Every member below `top`, top-down, each folder's files before its sub-folders, in name order.
// A folder link is never entered, nor a folder swapped for a link after it was listed; a name that
// is not UTF-8 or that libzip refuses (`zip_refuses_member_name`) is skipped, and so is an entry
// that cannot even be examined (a path beyond PATH_MAX), each through `skipped`. Each member (its name the path below the top, its source the kernel's
// path) goes to `member`, which may throw to end the walk.
void walk_archive_members(const std::string& top, const ArchiveWalk& rules,
                          const std::function<void(ZipFileMember member)>& member);

}  // namespace damvex
