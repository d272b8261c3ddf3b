#include "foundation/logs/planted_entries.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/text/numbers.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// The path as the device names it: a test's or the simulator's root is no part of the story.
std::string shown_path(const std::string& path) {
  const std::string& root = platform().fs.root();
  if (root.size() > 1 && path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/') {
    return path.substr(root.size());
  }
  return path;
}

// Told once per path and start: an entry that cannot be moved stays, and every later write to
// its name would say so again.
bool first_time_unmovable(const std::string& path) {
  static auto* guard = new std::mutex();
  static auto* told = new std::set<std::string>();
  std::lock_guard lock(*guard);
  return told->insert(path).second;
}

}  // namespace

std::optional<std::string_view> planted_entry_kind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    return "Verzeichnis";
  }
  if (S_ISFIFO(st.st_mode)) {
    return "FIFO";
  }
  if (S_ISSOCK(st.st_mode)) {
    return "Socket";
  }
  return "Geraetedatei";
}

std::optional<std::string> keep_aside(const std::string& path) {
  // Below a folder that others can write, a link on the way would move the entry into another
  // folder than the one the program looked at.
  if (!folder_reached_without_link(path)) {
    errno = ELOOP;
    return std::nullopt;
  }
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = path.substr(dir.size());
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = name.substr(stem.size());
  const LocalTime t = platform().clock.local(platform().clock.wall());
  const std::string base = stem + "_corrupt_" + std::to_string(t.year) + two_digits(t.month) + two_digits(t.day) + "_" +
                           two_digits(t.hour) + two_digits(t.minute) + two_digits(t.second);
  std::string kept = base + ext;
  for (int n = 2; exists_no_follow(dir + kept); ++n) {
    kept = base + "_" + std::to_string(n) + ext;
  }
  if (const int err = platform().fs.rename(path, dir + kept); err != 0) {
    errno = err;
    return std::nullopt;
  }
  if (!dir.empty()) {
    platform().fs.sync_directory(dir);
  }
  return kept;
}

bool kept_aside_name(std::string_view name) {
  constexpr std::string_view mark = "_corrupt_";
  constexpr std::string_view stamp = "YYYYmmdd_HHMMSS";
  for (std::size_t at = name.find(mark); at != std::string_view::npos; at = name.find(mark, at + 1)) {
    const std::string_view rest = name.substr(at + mark.size());
    if (rest.size() < stamp.size()) {
      return false;
    }
    bool fits = true;
    for (std::size_t i = 0; i < stamp.size() && fits; ++i) {
      fits = stamp[i] == '_' ? rest[i] == '_' : (rest[i] >= '0' && rest[i] <= '9');
    }
    if (fits) {
      return true;
    }
  }
  return false;
}

bool clear_planted_entry(const std::string& path) {
  const std::optional<std::string_view> kind = planted_entry_kind(path);
  if (!kind) {
    return true;
  }
  if (const std::optional<std::string> kept = keep_aside(path)) {
    attach_bootlog(shown_path(path) + " war keine Datei (" + std::string(*kind) + "), beiseitegelegt als " + *kept);
    return true;
  }
  const int err = errno;
  // Another thread may have moved it meanwhile.
  if (!planted_entry_kind(path)) {
    return true;
  }
  if (first_time_unmovable(path)) {
    journalctl_log(shown_path(path) + " ist keine Datei (" + std::string(*kind) + ") und nicht beiseitezulegen (" +
                       std::strerror(err) + "): dort wird nichts geschrieben",
                   "warning");
  }
  return false;
}

namespace {

// The number of names of the regular file at `path` (not following a link); 0 for anything else.
nlink_t links_of_regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_nlink : 0;
}

}  // namespace

bool clear_hard_link(const std::string& path) {
  const nlink_t links = links_of_regular_file(path);
  if (links <= 1) {
    return true;
  }
  if (const std::optional<std::string> kept = keep_aside(path)) {
    attach_bootlog(shown_path(path) + " war ein harter Link (" + std::to_string(links) +
                   " Namen), beiseitegelegt als " + *kept + "; die Datei wird neu angelegt");
    return true;
  }
  const int err = errno;
  if (links_of_regular_file(path) <= 1) {
    return true;
  }
  if (first_time_unmovable(path)) {
    journalctl_log(shown_path(path) + " ist ein harter Link und nicht beiseitezulegen (" + std::string(std::strerror(err)) +
                       "): dort wird nichts geschrieben",
                   "warning");
  }
  return false;
}

}  // namespace damvex
