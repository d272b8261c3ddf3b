#include "foundation/files/watched_folder.hpp"

#include <sys/stat.h>

#include "platform/platform.hpp"

namespace damvex {

WatchedFolder::WatchedFolder(double full_look_period_s) : period_s_(full_look_period_s) {}

std::optional<std::pair<dev_t, ino_t>> WatchedFolder::identity() const {
  struct stat st {};
  if (::stat(folder_.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return std::pair{st.st_dev, st.st_ino};
}

void WatchedFolder::set_up(double now) {
  // Before the watch: a folder replaced in between then differs at the next look.
  watched_identity_ = identity();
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
    // Looked at before the take: what the old folder's watch hands out then is dropped with it.
    const std::optional<std::pair<dev_t, ino_t>> now_at_path = identity();
    out = watch_->take();
    if (!now_at_path || now_at_path != watched_identity_) {
      out.lost = true;
    }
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
