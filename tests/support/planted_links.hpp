#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace damvex::testing {

// A folder beside the test's root, outside it, holding files that a planted link may point at:
// each made only for the test, mode 0600 and fixed bytes. `unchanged` tells whether one still has
// the bytes, owner and mode it was made with. Removed with the object.
class OutsideFiles {
 public:
  OutsideFiles();
  ~OutsideFiles();
  OutsideFiles(const OutsideFiles&) = delete;
  OutsideFiles& operator=(const OutsideFiles&) = delete;

  const std::string& dir() const { return dir_; }
  // Makes `<dir>/<name>` (folders on the way included) with the fixed bytes and mode 0600.
  std::string make(const std::string& name);
  // Makes the folder `<dir>/<name>`.
  std::string make_folder(const std::string& name);
  // True when `<dir>/<name>` still holds the fixed bytes, with the owner and mode 0600.
  bool unchanged(const std::string& name) const;
  // The names of all entries in `<dir>/<name>` (a folder), sorted.
  std::string listing(const std::string& name) const;

  static constexpr const char* bytes = "geheim: root-only line\n";

 private:
  std::string dir_;
};

// Plants a symbolic link at `link` (a path below the root) to `target`.
void plant_link(const std::string& target, const std::string& link);
// Plants a FIFO at `path`.
void plant_fifo(const std::string& path);

}  // namespace damvex::testing
