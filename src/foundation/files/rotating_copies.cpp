/*
 * Names the rotating copies of a data file, picks the one to overwrite next and finds the one to
 * read. Both choices rest on the modification times in the file system, so the order survives a
 * restart without stored state. A writer asks copy_slot_to_write, writes, and then advances with
 * next_copy_slot; a reader goes through read_newest_intact, which removes damaged files on its
 * way.
 */
#include "foundation/files/rotating_copies.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "foundation/logs/file_helpers.hpp"

namespace damvex {

namespace {

// Nanoseconds matter: a writer that runs several times in one second must still find the copy
// it wrote first as the oldest.
using ModTime = std::pair<std::int64_t, std::int64_t>;

std::optional<ModTime> modification_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return ModTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

RotatingCopies::RotatingCopies(std::string main_file) : main_(std::move(main_file)) {
  for (int i = 0; i < 3; ++i) {
    // Only the last extension is replaced: "a.b.dat" gives "a.b.001", and a name without one gets
    // it appended.
    copies_[static_cast<std::size_t>(i)] =
        std::filesystem::path(main_).replace_extension(".00" + std::to_string(i + 1)).string();
  }
}

const std::string& RotatingCopies::copy(int slot) const {
  if (slot < 1 || slot > 3) {
    throw std::out_of_range("Kopie ausserhalb 1..3: " + std::to_string(slot));
  }
  return copies_[static_cast<std::size_t>(slot - 1)];
}

int copy_slot_to_write(const RotatingCopies& files, int slot) {
  if (slot >= 1 && slot <= 3) {
    return slot;
  }
  // A missing copy is the oldest of all.
  const std::optional<ModTime> first = modification_time(files.copy(1));
  if (!first) {
    return 1;
  }
  int chosen = 1;
  ModTime oldest = *first;
  for (int s = 2; s <= 3; ++s) {
    const std::optional<ModTime> t = modification_time(files.copy(s));
    // Returned at once, even if slot 1 holds a very old copy, so no existing copy is overwritten
    // while a slot is free.
    if (!t) {
      return s;
    }
    // Strictly older, so ties keep the lower slot: times 50, 40, 40 choose slot 2.
    if (*t < oldest) {
      chosen = s;
      oldest = *t;
    }
  }
  return chosen;
}

// A slot outside 1 to 3, such as 0, also leads to 1.
int next_copy_slot(int slot) { return slot >= 1 && slot < 3 ? slot + 1 : 1; }

std::vector<std::string> reader_order(const RotatingCopies& files) {
  std::vector<std::pair<std::optional<ModTime>, std::string>> copies;
  for (const auto& c : files.copies()) {
    // Each time is read once before sorting, so a file changed meanwhile can't upset the
    // comparison. Times 10, none and 30 give main file, .003, .001, .002.
    copies.emplace_back(modification_time(c), c);
  }
  // An empty time compares below every time, so the missing copies end up last.
  std::stable_sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> order{files.main_file()};
  for (auto& c : copies) {
    order.push_back(std::move(c.second));
  }
  return order;
}

std::optional<std::string> read_newest_intact(
    const RotatingCopies& files, const std::function<CandidateRead(const std::string& path)>& read,
    const std::function<void(const std::string& path, int position)>& on_damaged,
    const std::function<void(const std::string& path, int position)>& on_missing) {
  int position = 0;
  // The order is fixed before the first read, so deletions in the loop don't shift it.
  for (const std::string& path : reader_order(files)) {
    if (!exists_no_follow(path)) {
      // Calling an empty std::function would throw, and both callbacks are optional.
      if (on_missing) {
        on_missing(path, position);
      }
    } else if (read(path) == CandidateRead::accepted) {
      return path;
    } else {
      // Called before the deletion, so the callback can still look at the damaged file.
      if (on_damaged) {
        on_damaged(path, position);
      }
      delete_file(path);
    }
    // Missing files count too, so a position always matches the reader order.
    ++position;
  }
  return std::nullopt;
}

}  // namespace damvex
