#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/folder_watch.hpp"

namespace damvex {

// A folder that others write, looked at often: a reader takes the names that changed since its
// last look instead of reading the whole folder, whose size grows with what piles up there (the
// mail queue in the web root). A full look is due at the first look, after the watch lost
// changes or the folder, every `full_look_period_s` of the monotonic clock as a safety net, and
// at every look while no watch can be set up (a new one is tried at that pace). A folder replaced
// at its path counts as lost too: the kernel reports the old folder's deletion only once nothing
// holds it any more (a shell or a worker with its working directory there), and a file system
// mounted over it never. Not thread-safe: one thread, or the reader's own lock.
class WatchedFolder {
 public:
  explicit WatchedFolder(double full_look_period_s);

  // The changes in `folder` since the last call; `look_fully` when the caller must read the whole
  // folder now (the names are then empty).
  FolderChanges changes(const std::string& folder);
  // Asks for a full look at the next call (the reader could not keep what it was handed).
  void look_fully_next() { full_look_due_ = true; }

 private:
  void set_up(double now);
  // The device and inode at the folder's path now (following links, as the watch does); none when
  // it cannot be looked at.
  std::optional<std::pair<dev_t, ino_t>> identity() const;

  double period_s_;
  std::string folder_;
  const FolderWatches* source_ = nullptr;
  std::unique_ptr<FolderWatch> watch_;
  std::optional<std::pair<dev_t, ino_t>> watched_identity_;
  double next_set_up_ = 0.0;
  double next_full_look_ = 0.0;
  bool full_look_due_ = true;
};

// The safety net's pace of the readers of the web root: a full look at a folder of 2,500 queued
// mails every ten minutes costs a few milliseconds, where one every second cost that each second.
inline constexpr double web_root_full_look_period_s = 600.0;

}  // namespace damvex
