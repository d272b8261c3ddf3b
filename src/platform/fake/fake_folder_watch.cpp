/*
 * The facility and its watches share one `State`, guarded by its mutex. `note`, `overflow` and
 * `lose` add to the pending changes of each watch on the folder, and `take` hands a watch its own
 * changes and empties them. Two watches on one folder therefore each see every change.
 */
#include "platform/fake/fake_folder_watch.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace damvex {

namespace {

// Makes "/a/b//" and "/a/b" the same folder when compared; a lone "/" is kept.
std::string without_final_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

}  // namespace

// Held by shared pointer from both sides, so a watch that outlives the facility can still lock the
// mutex and remove its entry.
struct FakeFolderWatches::State {
  std::mutex mutex;
  bool alive = true;
  bool driven = false;
  long set_up = 0;
  long next_id = 0;
  struct Pending {
    std::string folder;
    FolderChanges changes;
  };
  std::map<long, Pending> watches;  // by id

  // The caller must hold the mutex. Only the folder itself matches, by text, not the folders below
  // it.
  template <typename F>
  void for_folder(const std::string& folder, F&& f) {
    const std::string wanted = without_final_slash(folder);
    for (auto& [id, pending] : watches) {
      if (pending.folder == wanted) {
        f(pending.changes);
      }
    }
  }
};

namespace {

class FakeFolderWatch final : public FolderWatch {
 public:
  FakeFolderWatch(std::shared_ptr<FakeFolderWatches::State> state, long id) : state_(std::move(state)), id_(id) {}
  ~FakeFolderWatch() override {
    std::lock_guard lock(state_->mutex);
    state_->watches.erase(id_);
  }
  FakeFolderWatch(const FakeFolderWatch&) = delete;
  FakeFolderWatch& operator=(const FakeFolderWatch&) = delete;

  FolderChanges take() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->alive) {
      return FolderChanges{{}, false, true};
    }
    const auto it = state_->watches.find(id_);
    if (it == state_->watches.end()) {
      return FolderChanges{{}, false, true};
    }
    // Changes are handed out once: names and flags both start afresh after each call.
    FolderChanges out = std::exchange(it->second.changes, FolderChanges{});
    // `overflow` and `lose` leave earlier names in place. They are dropped here, as a partial list
    // is of no use to a reader who must look at the whole folder.
    if (out.look_fully || out.lost) {
      out.names.clear();
    }
    return out;
  }

 private:
  std::shared_ptr<FakeFolderWatches::State> state_;
  long id_;
};

}  // namespace

FakeFolderWatches::FakeFolderWatches() : state_(std::make_shared<State>()) {}

FakeFolderWatches::~FakeFolderWatches() {
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
}

std::unique_ptr<FolderWatch> FakeFolderWatches::watch(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  // Switching `drive` off only refuses new watches; existing ones go on receiving changes.
  if (!state_->driven) {
    return nullptr;
  }
  // Ids are never reused, so a watch's destructor removes no entry but its own.
  const long id = ++state_->next_id;
  state_->watches[id] = State::Pending{without_final_slash(path), {}};
  ++state_->set_up;
  return std::make_unique<FakeFolderWatch>(state_, id);
}

void FakeFolderWatches::drive(bool driven) {
  std::lock_guard lock(state_->mutex);
  state_->driven = driven;
}

// "/r/d/a.txt" becomes the name "a.txt" for the watches of "/r/d". A path without a slash has no
// folder and is ignored.
void FakeFolderWatches::note(const std::string& path) {
  const std::string whole = without_final_slash(path);
  const std::size_t slash = whole.rfind('/');
  if (slash == std::string::npos) {
    return;
  }
  const std::string name = whole.substr(slash + 1);
  std::lock_guard lock(state_->mutex);
  state_->for_folder(whole.substr(0, slash), [&](FolderChanges& changes) {
    if (changes.look_fully) {
      return;
    }
    // Once the list is full, the next change, even of a name already in it, turns into a full
    // look. Later names are then skipped until `take` resets the flag.
    if (changes.names.size() >= max_folder_change_names) {
      changes.look_fully = true;
      changes.names.clear();
    } else if (std::find(changes.names.begin(), changes.names.end(), name) == changes.names.end()) {
      changes.names.push_back(name);
    }
  });
}

void FakeFolderWatches::overflow(const std::string& folder) {
  std::lock_guard lock(state_->mutex);
  state_->for_folder(folder, [](FolderChanges& changes) { changes.look_fully = true; });
}

void FakeFolderWatches::lose(const std::string& folder) {
  std::lock_guard lock(state_->mutex);
  state_->for_folder(folder, [](FolderChanges& changes) { changes.lost = true; });
}

long FakeFolderWatches::watches_set_up() const {
  std::lock_guard lock(state_->mutex);
  return state_->set_up;
}

}  // namespace damvex
