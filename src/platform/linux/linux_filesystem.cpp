/*
 * Carries out file operations with direct Linux system calls: opening, complete writes, renames,
 * syncs to disk, free space and changes of owner. Errors come back as errno values, as empty
 * results or as an empty descriptor with errno left set, so a caller must read errno before its
 * next call. Opening beneath a folder asks the kernel to confine the whole path and falls back to
 * a walk of its own where the kernel lacks that call.
 */
#include "platform/linux/linux_filesystem.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>


namespace damvex {

UniqueFd LinuxFileSystem::open(const std::string& path, int flags, mode_t mode) {
  // O_CLOEXEC is added whatever the caller passes, so no program started later inherits the
  // descriptor.
  return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

// write() may take only part of the data, so the loop goes on with the rest. On an error the bytes
// already written stay in the file.
int LinuxFileSystem::write(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno != 0 ? errno : EIO;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int LinuxFileSystem::rename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::optional<std::uint64_t> LinuxFileSystem::free_kbytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  // f_bavail counts what unprivileged users may still use, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4000.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize / 1024U;
}

int LinuxFileSystem::sync_file(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

// Syncing a file does not secure its name; a new or renamed entry survives a power cut only once
// its folder is synced too.
int LinuxFileSystem::sync_directory(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return errno;
  }
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

namespace {

// Component by component, for kernels before openat2 (5.6): every folder on the way opened
// without following a link, the name itself with O_NOFOLLOW.
UniqueFd open_beneath_by_components(int dir, const std::string& relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "a//b" gives "a", an empty part that is dropped, and "b"; start then stands at 5, past the
  // size of 4, and the loop ends.
  while (start <= relative.size()) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    std::string part = relative.substr(start, slash - start);
    // Refused even where it would stay inside the folder, with the error openat2 gives for a path
    // that leads out.
    if (part == "..") {
      errno = EXDEV;
      return UniqueFd();
    }
    if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = slash + 1;
  }
  if (parts.empty()) {
    return UniqueFd(::openat(dir, ".", flags | O_CLOEXEC, mode));
  }
  UniqueFd current;
  int at = dir;
  // Stops before the last part, which is opened with the caller's flags. `current` keeps the
  // folder that `at` refers to open; moving the next one in closes its predecessor.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // A link opened with O_DIRECTORY and O_NOFOLLOW fails as ENOTDIR; ELOOP makes it the same
      // error as from openat2.
      if (errno == ENOTDIR) {
        struct stat st {};
        if (::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          errno = ELOOP;
        }
      }
      return UniqueFd();
    }
    current = std::move(next);
    at = current.get();
  }
  return UniqueFd(::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

}  // namespace

UniqueFd LinuxFileSystem::open_beneath(int dir, const std::string& relative, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // O_TMPFILE holds the bits of O_DIRECTORY; a mode beside neither of the two is refused (EINVAL).
  how.mode = ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  if (fd >= 0) {
    return UniqueFd(static_cast<int>(fd));
  }
  // Only a missing system call leads to the fallback. Any other error is the kernel's verdict on
  // this path and stays in errno.
  if (errno == ENOSYS) {
    return open_beneath_by_components(dir, relative, flags, mode);
  }
  return UniqueFd();
}

FileSystem::OpenResult LinuxFileSystem::open_read(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging. O_NOFOLLOW refuses a link
  // only as the last part of the path; links among the folders before it are still followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const int err = fd ? 0 : errno;
  return {std::move(fd), err};
}

std::optional<std::string> LinuxFileSystem::descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink cuts a long target without an error, so a completely filled buffer counts as a
  // failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
    return std::nullopt;
  }
  target.resize(static_cast<std::size_t>(n));
  return target;
}

namespace {

std::optional<unsigned> id_number(std::string_view text) {
  // Nine digits at most: 999999999 fits an unsigned, and the id that means "leave unchanged"
  // cannot be written as a number.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned v = 0;
  for (const char c : text) {
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// The user's id and login group; none for an unknown user.
std::optional<std::pair<uid_t, gid_t>> user_ids(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::pair{found->pw_uid, found->pw_gid};
}

std::optional<gid_t> group_id(const std::string& name) {
  // Digits are taken as an id before any group name is looked up; for users the account name is
  // tried first.
  if (const std::optional<unsigned> n = id_number(name)) {
    return static_cast<gid_t>(*n);
  }
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

}  // namespace

// "app" sets the user only, "app:" also the user's login group, "app:www" both and ":www" the
// group only. A numeric user without an account works except as "1000:", since there is no login
// group to take. An empty text or a lone ":" gives EINVAL.
int LinuxFileSystem::change_owner(int fd, const std::string& owner) {
  const std::size_t colon = owner.find(':');
  const std::string user = owner.substr(0, colon);
  const bool group_given = colon != std::string::npos;
  const std::string group_name = group_given ? owner.substr(colon + 1) : std::string();
  // An id of -1 tells fchownat to leave that side as it is.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (!user.empty()) {
    if (const std::optional<std::pair<uid_t, gid_t>> ids = user_ids(user)) {
      uid = ids->first;
      if (group_given && group_name.empty()) {
        gid = ids->second;
      }
    } else if (const std::optional<unsigned> n = id_number(user); n && !(group_given && group_name.empty())) {
      uid = static_cast<uid_t>(*n);
    } else {
      return EINVAL;
    }
  }
  if (!group_name.empty()) {
    const std::optional<gid_t> g = group_id(group_name);
    if (!g) {
      return EINVAL;
    }
    gid = *g;
  }
  if (user.empty() && group_name.empty()) {
    return EINVAL;
  }
  // AT_EMPTY_PATH: the descriptor itself, also one opened with O_PATH.
  return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

}  // namespace damvex
