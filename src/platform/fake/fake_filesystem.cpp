/*
 * File operations work on real files, mostly through `real_`, but first pass the failures, hooks
 * and counters that a test has set up. One mutex guards that set-up and the records. Hooks are
 * copied under it and called after it is released, so a hook may call back into this object.
 * Failures of opens are matched by canonical path, whereas renames and directory syncs are matched
 * by the path text exactly as passed.
 */
#include "platform/fake/fake_filesystem.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/fake/fake_records.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

// Paths are built by appending to the root, so "/tmp/x//" is kept as "/tmp/x"; a lone "/" stays.
FakeFileSystem::FakeFileSystem(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') {
    root_.pop_back();
  }
}

namespace {

// Resolves links and dots in the part of the path that exists and keeps the rest, so a file not
// yet created can be named too. Scripts and opens both go through here, which lets different
// spellings of one path meet; if it fails, the text is used as given.
std::string canonical_form(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

}  // namespace

int FakeFileSystem::open_failure(const std::string& path) {
  std::lock_guard lock(mutex_);
  // With nothing scripted, an open is spared the path resolution.
  if (open_failures_.empty() && prefix_open_failures_.empty()) {
    return 0;
  }
  const std::string canonical = canonical_form(path);
  // A script for the exact path goes before any prefix, and one open uses up one count of one
  // script. With `times` 2, two opens fail and the third goes through; the spent entry stays in
  // the map and is passed over.
  if (const auto it = open_failures_.find(canonical); it != open_failures_.end() && it->second.times > 0) {
    --it->second.times;
    return it->second.err;
  }
  for (auto& [prefix, failure] : prefix_open_failures_) {
    if (failure.times > 0 && canonical.starts_with(prefix)) {
      --failure.times;
      return failure.err;
    }
  }
  return 0;
}

void FakeFileSystem::fail_opens_of(const std::string& path, int err, int times) {
  std::lock_guard lock(mutex_);
  // A second call for the same path replaces the count that was left; `times` 0 switches the
  // failure off.
  open_failures_[canonical_form(path)] = {err, times};
}

void FakeFileSystem::fail_opens_beginning_with(const std::string& prefix, int err, int times) {
  std::lock_guard lock(mutex_);
  // The folder part as the kernel names it, the name's beginning as given.
  const std::filesystem::path p(prefix);
  prefix_open_failures_[(std::filesystem::path(canonical_form(p.parent_path().string())) / p.filename()).string()] = {
      err, times};
}

UniqueFd FakeFileSystem::open(const std::string& path, int flags, mode_t mode) {
  if (const int err = open_failure(path); err != 0) {
    errno = err;
    return UniqueFd();
  }
  return real_.open(path, flags, mode);
}

UniqueFd FakeFileSystem::open_beneath(int dir, const std::string& relative, int flags, mode_t mode) {
  // Scripts are kept by whole path, so the folder behind the descriptor is looked up first. If it
  // has no known path, no script applies and the real open decides.
  if (const std::optional<std::string> folder = real_.descriptor_path(dir)) {
    if (const int err = open_failure(*folder + "/" + relative); err != 0) {
      errno = err;
      return UniqueFd();
    }
  }
  return real_.open_beneath(dir, relative, flags, mode);
}

std::optional<std::string> FakeFileSystem::descriptor_path(int fd) { return real_.descriptor_path(fd); }

FileSystem::OpenResult FakeFileSystem::open_read(const std::string& path) {
  if (const int err = open_failure(path); err != 0) {
    // The error travels in the result here, not in `errno` as with `open`.
    return {UniqueFd(), err};
  }
  return real_.open_read(path);
}

int FakeFileSystem::write(int fd, std::string_view data) {
  // An empty write passes even when the file system is full, since it needs no space.
  if (!data.empty() && no_space()) {
    return ENOSPC;
  }
  {
    std::lock_guard lock(mutex_);
    // Counted before the real write, so the bytes of a write that then fails are included; those
    // refused for lack of space are not.
    bytes_written_ += data.size();
  }
  return real_.write(fd, data);
}

std::uint64_t FakeFileSystem::bytes_written() const {
  std::lock_guard lock(mutex_);
  return bytes_written_;
}

void FakeFileSystem::on_rename(std::function<void(const std::string& from, const std::string& to)> hook) {
  std::lock_guard lock(mutex_);
  rename_hook_ = std::move(hook);
}

// The order matters: the hook comes first and may throw, or script a failure for this very rename,
// before anything has moved. Then come the scripted error, the reading of the content, the rename
// itself and the record.
int FakeFileSystem::rename(const std::string& from, const std::string& to) {
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = rename_hook_;
  }
  if (hook) {
    hook(from, to);
  }
  {
    std::lock_guard lock(mutex_);
    auto it = rename_errors_.find(to);
    // A scripted error stays in force for each later rename onto this path until it is set to 0.
    if (it != rename_errors_.end() && it->second != 0) {
      return it->second;
    }
  }
  std::string content;
  bool recorded = false;
  {
    std::lock_guard lock(mutex_);
    recorded = renamed_contents_.contains(to);
  }
  // The content is read from the source before the rename, because afterwards another thread could
  // already have replaced the target. It is recorded only once the rename has succeeded.
  if (recorded) {
    std::ifstream in(from, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return errno;
  }
  if (recorded) {
    std::lock_guard lock(mutex_);
    renamed_contents_[to].push_back(std::move(content));
  }
  return 0;
}

void FakeFileSystem::record_renames_to(const std::string& to) {
  std::lock_guard lock(mutex_);
  // Calling this again for the same path keeps what was recorded so far.
  renamed_contents_.try_emplace(to);
}

std::vector<std::string> FakeFileSystem::renamed_onto(const std::string& to) const {
  std::lock_guard lock(mutex_);
  const auto it = renamed_contents_.find(to);
  return it == renamed_contents_.end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::uint64_t> FakeFileSystem::free_kbytes(const std::string&) {
  std::lock_guard lock(mutex_);
  // A full file system overrides the amount set. The 0 is a known value, unlike an empty result,
  // which means unreadable.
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

int FakeFileSystem::change_owner(int fd, const std::string& owner) {
  // A descriptor whose path cannot be found is recorded with an empty path.
  const OwnerChange change{real_.descriptor_path(fd).value_or(""), owner};
  std::function<void(const OwnerChange&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = owner_change_hook_;
  }
  if (hook) {
    hook(change);
  }
  bool real = false;
  {
    std::lock_guard lock(mutex_);
    // The attempt is recorded before the error is looked at, so failed changes appear in
    // `owner_changes` as well.
    keep_recent(owner_changes_);
    owner_changes_.push_back(change);
    if (owner_change_error_ != 0) {
      return owner_change_error_;
    }
    real = real_owner_changes_;
  }
  // The real change runs after the lock is released; `real` was read under it.
  return real ? real_.change_owner(fd, owner) : 0;
}

void FakeFileSystem::make_owner_changes(bool real) {
  std::lock_guard lock(mutex_);
  real_owner_changes_ = real;
}

void FakeFileSystem::clear_owner_changes() {
  std::lock_guard lock(mutex_);
  owner_changes_.clear();
}

void FakeFileSystem::on_owner_change(std::function<void(const OwnerChange&)> hook) {
  std::lock_guard lock(mutex_);
  owner_change_hook_ = std::move(hook);
}

void FakeFileSystem::fail_owner_changes(int err) {
  std::lock_guard lock(mutex_);
  owner_change_error_ = err;
}

std::vector<FakeFileSystem::OwnerChange> FakeFileSystem::owner_changes() const {
  std::lock_guard lock(mutex_);
  return owner_changes_;
}

void FakeFileSystem::fail_rename_to(const std::string& to, int err) {
  std::lock_guard lock(mutex_);
  rename_errors_[to] = err;
}

void FakeFileSystem::set_free_kbytes(std::optional<std::uint64_t> kb) {
  std::lock_guard lock(mutex_);
  free_kb_ = kb;
}

// Succeeds for whatever descriptor it is given, without looking at it.
int FakeFileSystem::sync_file(int) {
  std::lock_guard lock(mutex_);
  ++file_syncs_;
  return 0;
}

int FakeFileSystem::sync_directory(const std::string& path) {
  // This opens the folder directly, so failures scripted for opens do not touch it, and a folder
  // that cannot be opened is not counted.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return errno;
  }
  std::lock_guard lock(mutex_);
  ++directory_syncs_;
  // A restore syncs folders of its own that it removes again: their counts go once there are many.
  if (syncs_by_directory_.size() >= 2 * kept_records) {
    // Folders that still exist keep their counts, and the total in `directory_syncs_` is not
    // reduced.
    std::erase_if(syncs_by_directory_, [](const auto& counted) {
      std::error_code ec;
      return !std::filesystem::is_directory(counted.first, ec);
    });
  }
  // The key is the text as passed: "/r/a" and "/r/a/" are counted apart.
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
