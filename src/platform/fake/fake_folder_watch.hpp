#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/folder_watch.hpp"

namespace damvex {

// Watches that the test drives. Until `drive` no watch can be set up, so every reader looks at
// the whole folder every time, as on a device without inotify; tests that never write behind the
// program's back need nothing more. Driven, a watch sees only what the test tells it (`note`,
// `overflow`, `lose`), as a kernel watch sees every change; the simulator puts the real watch in
// its place (`FakePlatform::use_folder_watches`). A watch outliving its facility reports itself
// lost. Thread-safe.
class FakeFolderWatches final : public FolderWatches {
 public:
  FakeFolderWatches();
  ~FakeFolderWatches() override;
  FakeFolderWatches(const FakeFolderWatches&) = delete;
  FakeFolderWatches& operator=(const FakeFolderWatches&) = delete;

  std::unique_ptr<FolderWatch> watch(const std::string& path) override;

  // From now on watches can be set up (false: none can, as before `drive`).
  void drive(bool driven = true);
  // A change of the entry at `path` for every watch of its folder.
  void note(const std::string& path);
  // The kernel's queue overflowed for the watches of `folder`.
  void overflow(const std::string& folder);
  // The watches of `folder` no longer see it.
  void lose(const std::string& folder);
  // How many watches were set up so far.
  long watches_set_up() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace damvex
