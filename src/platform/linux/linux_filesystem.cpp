#include "platform/linux/linux_filesystem.hpp"

#include <cerrno>
#include <cstdio>

#include <sys/statvfs.h>

namespace damvex {

int LinuxFileSystem::rename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::optional<std::uint64_t> LinuxFileSystem::free_kbytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize / 1024U;
}

}  // namespace damvex
