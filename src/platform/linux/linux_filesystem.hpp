/*
 * Declares the file access used on the device, which reports failures through its results and
 * errno instead of exceptions.
 */
#pragma once

#include "platform/filesystem.hpp"

namespace damvex {

class LinuxFileSystem final : public FileSystem {
 public:
  const std::string& root() const override { return root_; }
  UniqueFd open(const std::string& path, int flags, mode_t mode) override;
  // 0 means that all of `data` was handed to the kernel.
  int write(int fd, std::string_view data) override;
  int rename(const std::string& from, const std::string& to) override;
  std::optional<std::uint64_t> free_kbytes(const std::string& path) override;
  int sync_file(int fd) override;
  int sync_directory(const std::string& path) override;
  // `dir` stays open and remains the caller's.
  UniqueFd open_beneath(int dir, const std::string& relative, int flags, mode_t mode) override;
  std::optional<std::string> descriptor_path(int fd) override;
  OpenResult open_read(const std::string& path) override;
  // Names are resolved as chown(1) resolves them (the device's accounts).
  int change_owner(int fd, const std::string& owner) override;

 private:
  // root() returns a reference to this string, valid as long as the object lives.
  std::string root_ = "/";
};

}  // namespace damvex
