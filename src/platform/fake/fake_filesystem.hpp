#pragma once

#include <map>
#include <mutex>

#include "platform/filesystem.hpp"

namespace damvex {

// A temporary directory as the file-system root, with errors on demand.
class FakeFileSystem final : public FileSystem {
 public:
  explicit FakeFileSystem(std::string root);
  const std::string& root() const override { return root_; }
  int rename(const std::string& from, const std::string& to) override;
  std::optional<std::uint64_t> free_kbytes(const std::string& path) override;

  // The next renames onto `to` (a path below the root) fail with `err` (0 clears it).
  void fail_rename_to(const std::string& to, int err);
  // none: unreadable
  void set_free_kbytes(std::optional<std::uint64_t> kb);

 private:
  std::string root_;
  std::mutex mutex_;
  std::map<std::string, int> rename_errors_;
  std::optional<std::uint64_t> free_kb_ = 4'000'000;
};

}  // namespace damvex
