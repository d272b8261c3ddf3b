#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace damvex {

// The three copies kept beside a data file that must survive a power loss: the file's name
// without its extension plus ".001", ".002" and ".003" ("damvex_verbrauch.dat" has
// "damvex_verbrauch.001" ...). A writer writes one copy and then the main file, and moves on to
// the next copy only after a good write, so at least one complete copy survives a cut at any
// moment.
class RotatingCopies {
 public:
  explicit RotatingCopies(std::string main_file);

  const std::string& main_file() const { return main_; }
  // The copy of slot 1, 2 or 3.
  const std::string& copy(int slot) const;
  const std::array<std::string, 3>& copies() const { return copies_; }

 private:
  std::string main_;
  std::array<std::string, 3> copies_;
};

// The slot to write now. A slot of 1 to 3 stands; at 0 (the first write after program start) the
// copy with the oldest modification time is chosen, a missing or unreadable copy counting as
// older than every existing one; of equal times the lowest number wins.
int copy_slot_to_write(const RotatingCopies& files, int slot);
// The slot after a good write: 1 to 2, 2 to 3, 3 to 1.
int next_copy_slot(int slot);

// The order in which readers try the files: the main file first, then the copies newest first
// (equal times in the order .001, .002, .003; copies without a modification time last).
std::vector<std::string> reader_order(const RotatingCopies& files);

enum class CandidateRead { accepted, damaged };

// Tries the files in reader order until `read` accepts one and returns its path; none when no
// file was accepted. `read` is called for each existing file. A file it finds damaged is handed
// to `on_damaged` and then deleted; a missing one is handed to `on_missing`. `position` counts the
// files in reader order from 0 (the main file). An exception from `read` is not caught: that file
// stays and the search ends.
std::optional<std::string> read_newest_intact(
    const RotatingCopies& files, const std::function<CandidateRead(const std::string& path)>& read,
    const std::function<void(const std::string& path, int position)>& on_damaged = nullptr,
    const std::function<void(const std::string& path, int position)>& on_missing = nullptr);

}  // namespace damvex
