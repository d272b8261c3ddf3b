#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/filesystem.hpp"
#include "platform/linux/linux_filesystem.hpp"

namespace damvex {

// A temporary directory as the file-system root, with errors on demand. Syncs are counted and
// never reach the disk: a temporary root need not survive a power loss, and the fsyncs of every
// atomic write would cost the simulator most of its real time.
class FakeFileSystem final : public FileSystem {
 public:
  explicit FakeFileSystem(std::string root);
  const std::string& root() const override { return root_; }
  UniqueFd open(const std::string& path, int flags, mode_t mode) override;
  // ENOSPC for anything to write while the file system is full.
  int write(int fd, std::string_view data) override;
  int rename(const std::string& from, const std::string& to) override;
  std::optional<std::uint64_t> free_kbytes(const std::string& path) override;
  int sync_file(int fd) override;
  // Opens the directory as the device does, so that a missing one fails alike, but syncs nothing.
  int sync_directory(const std::string& path) override;
  UniqueFd open_beneath(int dir, const std::string& relative, int flags, mode_t mode) override;
  std::optional<std::string> descriptor_path(int fd) override;
  // Fails as `fail_opens_of` says for the path.
  OpenResult open_read(const std::string& path) override;
  // Records the change (the descriptor's path and the owner as given) and answers 0 without
  // making it, as the scripted runner answers `chown`; the error `fail_owner_changes` set.
  int change_owner(int fd, const std::string& owner) override;

  // The next `times` opens of `path` (a path below the root, through `open`, `open_beneath` or
  // `open_read`)
  // fail with `err`, as a file the card no longer takes would.
  void fail_opens_of(const std::string& path, int err, int times);
  // The same for every path that begins with `prefix` (a folder and the beginning of a name): the
  // temporaries beside a file, whose names end in letters nobody knows beforehand.
  void fail_opens_beginning_with(const std::string& prefix, int err, int times);
  // The next renames onto `to` (a path below the root) fail with `err` (0 clears it).
  void fail_rename_to(const std::string& to, int err);
  // From now on keeps the content of every file renamed onto `to` (a path below the root), in
  // order: what a reader of `to` could have seen, however quickly it was replaced.
  void record_renames_to(const std::string& to);
  std::vector<std::string> renamed_onto(const std::string& to) const;
  // Called with both paths before each rename (none: no hook); what it throws passes to the
  // renaming code, as a power cut at that moment would leave the files.
  void on_rename(std::function<void(const std::string& from, const std::string& to)> hook);
  // From now on the changes are made too, as on the device (a test run as root).
  void make_owner_changes(bool real);
  // Every later owner change fails with `err` (0: they succeed again).
  void fail_owner_changes(int err);
  struct OwnerChange {
    std::string path;  // below the root, as the kernel names the descriptor
    std::string owner;
  };
  std::vector<OwnerChange> owner_changes() const;
  void clear_owner_changes();
  // Called with each owner change before it is answered (none: no hook).
  void on_owner_change(std::function<void(const OwnerChange&)> hook);
  // none: unreadable
  void set_free_kbytes(std::optional<std::uint64_t> kb);
  // A full file system from now on (false: space again): every write of a byte fails with ENOSPC,
  // the free space reads 0, and the scripted runner's `cp` fails as on a full card, leaving its
  // target cut short. Files are still created, renamed and deleted, as on a full ext4.
  void set_no_space(bool full);
  bool no_space() const;

  // Successful syncs so far: of descriptors, of directories, and of the directory `path` (as it
  // was passed).
  std::size_t file_syncs() const;
  // Bytes handed to `write` so far.
  std::uint64_t bytes_written() const;
  std::size_t directory_syncs() const;
  std::size_t directory_syncs(const std::string& path) const;

 private:
  std::string root_;
  LinuxFileSystem real_;
  mutable std::mutex mutex_;
  bool no_space_ = false;
  std::map<std::string, int> rename_errors_;
  int owner_change_error_ = 0;
  bool real_owner_changes_ = false;
  std::vector<OwnerChange> owner_changes_;
  std::function<void(const OwnerChange&)> owner_change_hook_;
  std::map<std::string, std::vector<std::string>> renamed_contents_;
  std::function<void(const std::string&, const std::string&)> rename_hook_;
  struct OpenFailure {
    int err = 0;
    int times = 0;
  };
  std::map<std::string, OpenFailure> open_failures_;
  std::map<std::string, OpenFailure> prefix_open_failures_;
  // The errno of a failure set up for `path`, counted down, or 0.
  int open_failure(const std::string& path);
  std::optional<std::uint64_t> free_kb_ = 4'000'000;
  std::size_t file_syncs_ = 0;
  std::uint64_t bytes_written_ = 0;
  std::size_t directory_syncs_ = 0;
  std::map<std::string, std::size_t> syncs_by_directory_;
};

}  // namespace damvex
