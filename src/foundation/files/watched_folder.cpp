#include "foundation/files/watched_folder.hpp"

#include "platform/platform.hpp"

namespace damvex {

WatchedFolder::WatchedFolder(double full_look_period_s) : period_s_(full_look_period_s) {}

void WatchedFolder::set_up(double now) {
  watch_ = platform().folder_watches.watch(folder_);
  next_set_up_ = now + period_s_;
  full_look_due_ = true;
}

FolderChanges WatchedFolder::changes(const std::string& folder) {
  const double now = monotonic_now();
  // Another root or another platform (a test's): what was watched before says nothing here.
  if (folder != folder_ || source_ != &platform().folder_watches) {
    folder_ = folder;
    source_ = &platform().folder_watches;
    watch_.reset();
    set_up(now);
  } else if (!watch_ && now >= next_set_up_) {
    set_up(now);
  }
  FolderChanges out;
  if (watch_) {
    out = watch_->take();
    if (out.lost) {
      // The changes since the loss are unknown; the new watch sees what comes after it.
      set_up(now);
    }
  }
  if (!watch_ || out.lost || out.look_fully || full_look_due_ || now >= next_full_look_) {
    full_look_due_ = false;
    next_full_look_ = now + period_s_;
    return FolderChanges{{}, true, false};
  }
  return out;
}

}  // namespace damvex
