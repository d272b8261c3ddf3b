#pragma once

#include <memory>
#include <string>

#include "platform/folder_watch.hpp"

namespace damvex {

// inotify: one non-blocking instance per watch (close-on-exec), read into a bounded buffer.
class LinuxFolderWatches final : public FolderWatches {
 public:
  std::unique_ptr<FolderWatch> watch(const std::string& path) override;
};

}  // namespace damvex
