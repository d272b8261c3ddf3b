#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Watches on a folder that others write, so that a reader that looks often need not read the whole
// folder every time: it takes what changed and looks at those names alone.

namespace damvex {

// The most names one `take` hands out; past it the watch asks for a full look instead.
inline constexpr std::size_t max_folder_change_names = 4096;

// What a watch saw in its folder since it was last asked.
struct FolderChanges {
  // The entries (names without the folder) that were made, moved in or out, written and closed,
  // deleted or given other attributes: each name once, in the order first seen. A name says only
  // that something happened there; what stands there now the reader looks at itself.
  std::vector<std::string> names;
  // Changes may have been lost (the kernel's queue overflowed, more than the watch keeps): only a
  // full look at the folder tells what lies there.
  bool look_fully = false;
  // The watch no longer sees the folder (deleted, moved away, its file system unmounted, a read
  // error): a full look, and a new watch.
  bool lost = false;
};

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // The changes since the last call; never blocks and never throws.
  virtual FolderChanges take() = 0;
};

class FolderWatches {
 public:
  virtual ~FolderWatches() = default;
  // A watch of the folder at `path`, seeing every change made after it returns; nullptr when none
  // can be set up (the caller then looks at the whole folder every time).
  virtual std::unique_ptr<FolderWatch> watch(const std::string& path) = 0;
};

}  // namespace damvex
