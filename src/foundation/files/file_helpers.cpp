/*
 * Runs file operations and answers questions about files. Operations that change something mostly
 * go through run_cmd as external commands and hand back its CommandResult, while reading, size and
 * type checks use system calls directly. Names with wildcards are expanded by glob_matches, which
 * delete_file, check_file_exists and list_files share. Recursive deletion in delete_path first has
 * to pass safe_to_remove. No state is kept between calls.
 */
#include "foundation/files/file_helpers.hpp"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/logs/logs.hpp"
#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

namespace {

// Matches come back in glob's sorted order. No match and a failed glob both give an empty list, so
// callers can't tell them apart.
std::vector<std::string> glob_matches(const std::string& pattern) {
  std::vector<std::string> out;
  // Zeroed so that globfree can run on every path, also after a failed glob.
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      out.emplace_back(g.gl_pathv[i]);
    }
  }
  ::globfree(&g);
  return out;
}

// lstat looks at the name itself, so a link whose target is missing still counts as existing.
bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// stat follows links, so a link to a directory counts as a directory here.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Puts a newline only between two non-empty parts: "a" and "b" become "a\nb", and an empty part
// adds nothing.
void join_into(std::string& all, const std::string& part) {
  if (part.empty()) {
    return;
  }
  if (!all.empty()) {
    all += '\n';
  }
  all += part;
}

// Only absolute paths strictly below the file-system root may be removed recursively.
std::string without_trailing_slashes(std::string p) {
  // "/a//" becomes "/a", and "/" becomes the empty string, which safe_to_remove relies on for its
  // length test.
  while (!p.empty() && p.back() == '/') {
    p.pop_back();
  }
  return p;
}

bool safe_to_remove(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return false;
  }
  // Normalising as text resolves ".." first, so "/a/../" shrinks to "/" and then to an empty
  // string, which is refused.
  const std::string n = without_trailing_slashes(std::filesystem::path(path).lexically_normal().string());
  const std::string root = without_trailing_slashes(std::filesystem::path(root_path("/")).lexically_normal().string());
  // The added slash demands a real child of the root. With a root of "/x", "/x/a" passes, while
  // "/x" itself and the sibling "/xy" are refused.
  return n.size() > root.size() + 1 && n.compare(0, root.size() + 1, root + "/") == 0;
}

}  // namespace

CommandResult delete_file(const std::string& pattern) {
  return delete_file(pattern, [](const std::string&) { return false; });
}

CommandResult delete_file(const std::string& pattern, const std::function<bool(const std::string&)>& keep) {
  // A pattern without matches leaves this result as it is: rc 0 and no text.
  CommandResult all{"", "", 0};
  for (const auto& entry : glob_matches(pattern)) {
    // Directories are skipped before `keep` is asked, so the callback sees other entries only.
    if (is_directory(entry) || keep(entry)) {
      continue;
    }
    // The "--" ends rm's options, so a name that starts with a dash is taken as a file.
    CommandResult r = run_cmd({"rm", "-f", "--", entry});
    join_into(all.out, r.out);
    join_into(all.err, r.err);
    all.rc = r.rc;
  }
  return all;
}

CommandResult delete_path(const std::string& path, const std::string& owner) {
  if (!safe_to_remove(path)) {
    return {"", "unsicheren Pfad gefunden", 1};
  }
  if (!exists_no_follow(path)) {
    return {"", "Pfad nicht gefunden: " + path, 1};
  }
  CommandResult all{"", "", 0};
  // An empty owner skips the chown. Its messages are collected, but rc comes from rm alone.
  if (!owner.empty()) {
    CommandResult c = run_cmd({"chown", "-R", owner + ":" + owner, "--", path});
    join_into(all.out, c.out);
    join_into(all.err, c.err);
  }
  CommandResult r = run_cmd({"rm", "-rf", "--", path});
  join_into(all.out, r.out);
  join_into(all.err, r.err);
  all.rc = r.rc;
  return all;
}

// Directories count as a match here, whereas list_files leaves them out.
bool check_file_exists(const std::string& pattern) { return !glob_matches(pattern).empty(); }

std::vector<std::string> list_files(const std::string& pattern) {
  std::vector<std::string> out;
  for (auto& entry : glob_matches(pattern)) {
    if (!is_directory(entry)) {
      out.push_back(std::move(entry));
    }
  }
  return out;
}

bool check_execute_permission(const std::string& file) {
  CommandResult r = run_cmd({"stat", "-c", "%a", "--", file});
  if (r.rc != 0 || r.out.empty()) {
    return false;
  }
  const std::string line = r.out.substr(0, r.out.find('\n'));
  // Checked before the conversion so that std::stoul can't throw: only octal digits, and at most
  // eight of them (24 bits).
  if (line.empty() || line.find_first_not_of("01234567") != std::string::npos || line.size() > 8) {
    return false;
  }
  // One execute bit for owner, group or others is enough: 755 & 0111 is 0111, so true, while 644 &
  // 0111 is 0, so false.
  return (std::stoul(line, nullptr, 8) & 0111U) != 0;
}

CommandResult chown_file(const std::string& owner, const std::string& path) {
  return run_cmd({"chown", owner, "--", path});
}

CommandResult chmod_file(const std::string& path, const std::string& mode) {
  return run_cmd({"chmod", mode, "--", path});
}

CommandResult move_rename_file(const std::string& source, const std::string& target) {
  return run_cmd({"mv", "--", source, target});
}

CommandResult copy_file(const std::string& source, const std::string& target, bool keep_times_and_mode) {
  // Ownership is not in the preserved list, so even this form doesn't carry it over.
  if (keep_times_and_mode) {
    return run_cmd({"cp", "-f", "--preserve=mode,timestamps", "--", source, target});
  }
  return run_cmd({"cp", "-f", "--", source, target});
}

CommandResult file_link(const std::string& link_target, const std::string& link_path) {
  // ln -s without -f fails on an existing name, so an old file there has to go first.
  delete_file(link_path);
  return run_cmd({"ln", "-s", "--", link_target, link_path});
}

// With -p, missing parents are created and an existing directory is no error.
CommandResult make_directory(const std::string& path) { return run_cmd({"mkdir", "-p", "--", path}); }

std::optional<std::string> read_file_text(const std::string& path, std::string* error) {
  // Takes the error number as an argument, so it is captured before later calls can change errno.
  // On success `error` is left untouched.
  const auto fail = [&](int err) -> std::optional<std::string> {
    if (error != nullptr) {
      *error = std::strerror(err);
    }
    return std::nullopt;
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return fail(errno);
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before data arrived, so it is simply tried again.
      if (errno == EINTR) {
        continue;
      }
      return fail(errno);
    }
    if (n == 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::int64_t get_filesize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return static_cast<std::int64_t>(st.st_size);
  }
  const int err = errno;
  if (err == ENOENT) {
    return -1;
  }
  // Thrown and caught on the spot so that attach_exception runs while an exception is being
  // handled. The caller only sees -1.
  try {
    throw std::filesystem::filesystem_error("Dateigroesse nicht lesbar", path,
                                            std::error_code(err == 0 ? EISDIR : err, std::generic_category()));
  } catch (...) {
    attach_exception();
  }
  return -1;
}

CommandResult os_replace_file(const std::string& source, const std::string& target, double timeout_s) {
  // The error number is the return value, not errno, so the later lstat can't overwrite it.
  const int err = platform().fs.rename(source, target);
  if (err == 0) {
    return {"", "", 0};
  }
  const std::string why = std::string(std::strerror(err)) + ": " + source + " -> " + target;
  // Tested before the permission case, so a missing source gives rc 2 and never starts mv.
  // Failures other than permission end with rc 5.
  if (!exists_no_follow(source)) {
    return {"", "Quelldatei fehlt: " + why, 2};
  }
  if (err == EACCES || err == EPERM) {
    CommandResult r = run_cmd({"mv", "-f", "--", source, target}, {.timeout_s = timeout_s});
    // A failed mv without a message of its own gets the reason of the first rename attempt.
    if (r.rc != 0 && r.err.empty()) {
      r.err = why;
    }
    return r;
  }
  return {"", why, 5};
}

}  // namespace damvex
