#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace damvex {

// The file-system root under which every absolute path of the device lies ("/" on the device, a
// temporary directory in tests and in the simulator).
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Ends without "/" except for the real root "/".
  virtual const std::string& root() const = 0;
  // open(2), close-on-exec; an invalid descriptor on failure, with `errno` set. Every file that
  // the program writes itself is opened here, so that the fake can stand for a full card.
  virtual UniqueFd open(const std::string& path, int flags, mode_t mode = 0644) = 0;
  // write(2) of the whole of `data`, going on after a short write or EINTR; 0 or the errno. A
  // failure may leave a part written.
  virtual int write(int fd, std::string_view data) = 0;
  // rename(2); 0 or the errno.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // Free space of the file system holding `path`, in kByte (statvfs: blocks available to
  // unprivileged users); none when it cannot be read.
  virtual std::optional<std::uint64_t> free_kbytes(const std::string& path) = 0;
  // fsync(2) of an open descriptor, so that what was written to it survives a power loss; 0 or
  // the errno.
  virtual int sync_file(int fd) = 0;
  // fsync(2) of the directory `path`, opened read-only, so that the names created or renamed in it
  // survive a power loss; 0 or the errno of the open or of the sync.
  virtual int sync_directory(const std::string& path) = 0;
  // Opens `relative` (no leading "/") beneath the open directory `dir`, following no symbolic
  // link in any component and never leaving `dir` (openat2 with RESOLVE_BENEATH and
  // RESOLVE_NO_SYMLINKS; component by component where the kernel lacks it), close-on-exec. An
  // invalid descriptor on failure, with `errno` set: ELOOP where a link stands on the way or at
  // the name, EXDEV for a way out.
  virtual UniqueFd open_beneath(int dir, const std::string& relative, int flags, mode_t mode = 0644) = 0;
  // The path the kernel names for an open descriptor (/proc/self/fd/<n>), none when it cannot
  // tell.
  virtual std::optional<std::string> descriptor_path(int fd) = 0;
  // Opens `path` for reading (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC): a link at the name
  // is refused (ELOOP) and a FIFO does not block, so the caller can look at the descriptor's type
  // before it reads. The descriptor, or the errno.
  struct OpenResult {
    UniqueFd fd;
    int err = 0;
  };
  virtual OpenResult open_read(const std::string& path) = 0;
  // fchown of an open descriptor (one opened with O_PATH too) to `owner` as chown(1) takes it ("user", "user:group",
  // "user:" for the user's login group, ":group"; names or numbers): no path is looked up again,
  // so a link swapped in at the name cannot redirect it. 0 or the errno (EINVAL for an owner that
  // is not known).
  virtual int change_owner(int fd, const std::string& owner) = 0;
};

}  // namespace damvex
