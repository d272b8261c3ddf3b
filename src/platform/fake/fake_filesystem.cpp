#include "platform/fake/fake_filesystem.hpp"

#include <cerrno>
#include <cstdio>

namespace damvex {

FakeFileSystem::FakeFileSystem(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') {
    root_.pop_back();
  }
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
  return free_kb_;
}

void FakeFileSystem::fail_rename_to(const std::string& to, int err) {
  std::lock_guard lock(mutex_);
  rename_errors_[to] = err;
}

void FakeFileSystem::set_free_kbytes(std::optional<std::uint64_t> kb) {
  std::lock_guard lock(mutex_);
  free_kb_ = kb;
}

}  // namespace damvex
