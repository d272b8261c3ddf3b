#include "platform/fake/fake_filesystem.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "platform/unique_fd.hpp"

namespace damvex {

FakeFileSystem::FakeFileSystem(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') {
    root_.pop_back();
  }
}

UniqueFd FakeFileSystem::open(const std::string& path, int flags, mode_t mode) {
  return real_.open(path, flags, mode);
}

int FakeFileSystem::write(int fd, std::string_view data) {
  if (!data.empty() && no_space()) {
    return ENOSPC;
  }
  return real_.write(fd, data);
}

int FakeFileSystem::rename(const std::string& from, const std::string& to) {
  {
    std::lock_guard lock(mutex_);
    auto it = rename_errors_.find(to);
    if (it != rename_errors_.end() && it->second != 0) {
      return it->second;
    }
  }
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::optional<std::uint64_t> FakeFileSystem::free_kbytes(const std::string&) {
  std::lock_guard lock(mutex_);
  if (no_space_) {
    return 0;
  }
  return free_kb_;
}

void FakeFileSystem::set_no_space(bool full) {
  std::lock_guard lock(mutex_);
  no_space_ = full;
}

bool FakeFileSystem::no_space() const {
  std::lock_guard lock(mutex_);
  return no_space_;
}

void FakeFileSystem::fail_rename_to(const std::string& to, int err) {
  std::lock_guard lock(mutex_);
  rename_errors_[to] = err;
}

void FakeFileSystem::set_free_kbytes(std::optional<std::uint64_t> kb) {
  std::lock_guard lock(mutex_);
  free_kb_ = kb;
}

int FakeFileSystem::sync_file(int) {
  std::lock_guard lock(mutex_);
  ++file_syncs_;
  return 0;
}

int FakeFileSystem::sync_directory(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return errno;
  }
  std::lock_guard lock(mutex_);
  ++directory_syncs_;
  ++syncs_by_directory_[path];
  return 0;
}

std::size_t FakeFileSystem::file_syncs() const {
  std::lock_guard lock(mutex_);
  return file_syncs_;
}

std::size_t FakeFileSystem::directory_syncs() const {
  std::lock_guard lock(mutex_);
  return directory_syncs_;
}

std::size_t FakeFileSystem::directory_syncs(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = syncs_by_directory_.find(path);
  return it == syncs_by_directory_.end() ? 0 : it->second;
}

}  // namespace damvex
