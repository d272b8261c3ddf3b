/*
 * Sets up files outside a test's root and puts links or FIFOs in places inside it, so that a test
 * can tell whether code followed them. OutsideFiles owns a temporary folder and can later compare
 * a file with the state it was made in; the two free functions replace whatever file or empty
 * folder stands at the given path.
 */
#include "support/planted_links.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace damvex::testing {

namespace fs = std::filesystem;

OutsideFiles::OutsideFiles() {
  // mkdtemp writes the chosen name over the six X in place, so it needs a writable buffer, and the
  // X must stand at the end.
  std::string pattern = (fs::temp_directory_path() / "damvex-outside-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  dir_ = pattern;
}

OutsideFiles::~OutsideFiles() {
  // The error code keeps remove_all from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// The stream is closed before chmod runs, and chmod makes the mode 0600 whatever the umask is.
std::string OutsideFiles::make(const std::string& name) {
  const fs::path path = fs::path(dir_) / name;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), 0600);
  return path.string();
}

std::string OutsideFiles::make_folder(const std::string& name) {
  const fs::path path = fs::path(dir_) / name;
  fs::create_directories(path);
  return path.string();
}

// lstat does not follow a link, so a file replaced by a link to the same bytes counts as changed.
// The mask 07777 takes in the setuid, setgid and sticky bits too.
bool OutsideFiles::unchanged(const std::string& name) const {
  const fs::path path = fs::path(dir_) / name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 ||
      st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str() == bytes;
}

// A directory is read in no fixed order, so the names are sorted to give a text that can be
// compared: files b and a give "a b", an empty folder gives "".
std::string OutsideFiles::listing(const std::string& name) const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(dir_) / name)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) {
    out += (out.empty() ? "" : " ") + n;
  }
  return out;
}

// remove takes away an old link itself and not its target. Its error is ignored, since
// create_symlink throws if something still stands there. The target need not exist.
void plant_link(const std::string& target, const std::string& link) {
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_symlink(target, link);
}

// mkfifo fails on an existing name, hence the removal first. The mode 0666 is still cut by the
// umask.
void plant_fifo(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (::mkfifo(path.c_str(), 0666) != 0) {
    throw std::runtime_error("mkfifo failed: " + path);
  }
}

}  // namespace damvex::testing
