#include "foundation/logs/file_helpers.hpp"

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
#include "foundation/logs/planted_entries.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/text/session_facts.hpp"
#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

namespace {

std::vector<std::string> glob_matches(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      out.emplace_back(g.gl_pathv[i]);
    }
  }
  ::globfree(&g);
  return out;
}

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
  while (!p.empty() && p.back() == '/') {
    p.pop_back();
  }
  return p;
}

bool safe_to_remove(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return false;
  }
  const std::string n = without_trailing_slashes(std::filesystem::path(path).lexically_normal().string());
  const std::string root = without_trailing_slashes(std::filesystem::path(root_path("/")).lexically_normal().string());
  return n.size() > root.size() + 1 && n.starts_with(root + "/");
}

}  // namespace

CommandResult delete_file(const std::string& pattern) {
  return delete_file(pattern, [](const std::string&) { return false; });
}

CommandResult delete_file(const std::string& pattern, const std::function<bool(const std::string&)>& keep) {
  CommandResult all{"", "", 0};
  for (const auto& entry : glob_matches(pattern)) {
    // A folder link on the way (a pattern's folder part) would make `rm` delete what it leads to.
    if (is_directory(entry) || keep(entry) || !folder_reached_without_link(entry)) {
      continue;
    }
    CommandResult r = run_cmd({"rm", "-f", "--", entry});
    join_into(all.out, r.out);
    join_into(all.err, r.err);
    all.rc = r.rc;
  }
  return all;
}

// No owner changes first: root needs none to remove a tree, and `chown -R` by name would hand a
// root file that a hard link in the tree names to the new owner.
CommandResult delete_path(const std::string& path) {
  if (!safe_to_remove(path) || !folder_reached_without_link(path)) {
    return {"", "unsicheren Pfad gefunden", 1};
  }
  if (!exists_no_follow(path)) {
    return {"", "Pfad nicht gefunden: " + path, 1};
  }
  return run_cmd({"rm", "-rf", "--", path});
}

void clear_stale_entries(const std::string& pattern, const std::function<bool(const std::string&)>& keep) {
  for (const std::string& entry : glob_matches(pattern)) {
    if (keep(entry) || !folder_reached_without_link(entry)) {
      continue;
    }
    if (planted_entry_kind(entry)) {
      if (!kept_aside_name(base_name(entry))) {
        clear_planted_entry(entry);
      }
      continue;
    }
    run_cmd({"rm", "-f", "--", entry});
  }
}

bool check_file_exists(const std::string& pattern) { return !glob_matches(pattern).empty(); }

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool regular_file_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string base_name(std::string_view path) { return std::filesystem::path(path).filename().string(); }

std::string parent_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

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
  if (line.empty() || line.find_first_not_of("01234567") != std::string::npos || line.size() > 8) {
    return false;
  }
  return (std::stoul(line, nullptr, 8) & 0111U) != 0;
}

namespace {

CommandResult refused_link_on_the_way(const std::string& path) {
  return {"", "Link im Pfad: " + path, 1};
}

CommandResult failed(const std::string& what, const std::string& path, int err) {
  return {"", what + " '" + path + "': " + std::strerror(err), 1};
}

// "755", "0640", or who/op/permissions as chmod takes them ("+x", "u+w", "go-rwx").
std::optional<mode_t> mode_from_text(const std::string& text, mode_t current) {
  if (!text.empty() && text.find_first_not_of("01234567") == std::string::npos && text.size() <= 4) {
    return static_cast<mode_t>(std::stoul(text, nullptr, 8));
  }
  std::size_t i = 0;
  mode_t who = 0;
  for (; i < text.size() && std::string_view("ugoa").find(text[i]) != std::string_view::npos; ++i) {
    who |= text[i] == 'u' ? 04700 : text[i] == 'g' ? 02070 : text[i] == 'o' ? 01007 : 07777;
  }
  if (who == 0) {
    who = 07777;
  }
  if (i >= text.size() || (text[i] != '+' && text[i] != '-' && text[i] != '=')) {
    return std::nullopt;
  }
  const char op = text[i++];
  mode_t bits = 0;
  for (; i < text.size(); ++i) {
    switch (text[i]) {
      case 'r': bits |= 0444; break;
      case 'w': bits |= 0222; break;
      case 'x': bits |= 0111; break;
      default: return std::nullopt;
    }
  }
  bits &= who;
  current &= 07777;
  return op == '+' ? (current | bits) : op == '-' ? (current & ~bits) : ((current & ~(who & 0777)) | bits);
}

}  // namespace

// Where others can write, only through a descriptor and never by name: between any look and a
// `chown -h` another user can swap the name for a hard link to a root file, whose owner the command
// would then change. So a link, a FIFO or nothing at the name keeps its owner and is reported, and
// without root rights (EPERM) the file keeps its owner too: `sudo -n chown` could only go by name.
// Elsewhere `-h`: a link at the name changes hands itself and never the file it leads to.
CommandResult chown_file(const std::string& owner, const std::string& path) {
  if (!folder_reached_without_link(path)) {
    return refused_link_on_the_way(path);
  }
  if (const std::optional<OwnerChangeResult> changed = change_owner_of_guarded_file(owner, path)) {
    if (changed->err != 0) {
      return {"", "chown: changing ownership of '" + path + "': " + changed->reason, 1};
    }
    return {"", "", 0};
  }
  return run_cmd({"chown", "-h", owner, "--", path});
}

// Through a descriptor: chmod has no way to leave a link's target alone.
CommandResult chmod_file(const std::string& path, const std::string& mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return failed("chmod: cannot access", path, errno);
  }
  const std::optional<mode_t> wanted = mode_from_text(mode, st.st_mode);
  if (!wanted) {
    return {"", "chmod: invalid mode: '" + mode + "'", 1};
  }
  if (const int err = set_file_mode(path, *wanted); err != 0) {
    return failed("chmod: changing permissions of", path, err);
  }
  return {"", "", 0};
}

CommandResult move_rename_file(const std::string& source, const std::string& target) {
  if (!folder_reached_without_link(source) || !folder_reached_without_link(target)) {
    return refused_link_on_the_way(source + " -> " + target);
  }
  return run_cmd({"mv", "--", source, target});
}

namespace {

// The helper's own copy: `cp -f` would write through a link planted at the target and read
// through one planted at the source. A source where others can write with more than one name is
// refused: its other name may be a root file anywhere on the file system, whose bytes the copy
// would bring where the web server's user reads them. `create` makes the target with a mode and
// names it in `made`; `target` names it in the errors until then.
CommandResult copy_through(const std::string& source, const std::string& target, bool keep_times_and_mode,
                           const std::function<NewTemporary(mode_t)>& create, std::string& made) {
  std::string reason;
  const UniqueFd in = open_for_reading(source, reason);
  if (!in) {
    return {"", "cp: cannot open '" + source + "' for reading: " + reason, 1};
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    return failed("cp: cannot stat", source, errno);
  }
  if (below_folder_others_can_write(source)) {
    if (st.st_nlink > 1) {
      return {"", "cp: cannot open '" + source + "' for reading: " + hard_link_reason(st.st_nlink), 1};
    }
    // (a link within the web root leads the open to its target, whose name counts then)
    const std::string opened = platform().fs.descriptor_path(in.get()).value_or(source);
    if (!sole_name_at(AT_FDCWD, opened, st)) {
      return {"", "cp: cannot open '" + source + "' for reading: " + std::string(replaced_meanwhile_reason), 1};
    }
  }
  // cp gives a new file the source's mode too (past a umask that, as usual, takes no read bits).
  const NewTemporary out = create(st.st_mode & 0777);
  made = out.path;
  if (!out.fd) {
    return failed("cp: cannot create regular file", out.path.empty() ? target : out.path, errno);
  }
  const std::optional<std::string> text = read_all(in.get(), reason, default_read_cap(source));
  if (!text) {
    return {"", "cp: error reading '" + source + "': " + reason, 1};
  }
  if (const int err = platform().fs.write(out.fd.get(), *text); err != 0) {
    return failed("cp: error writing", out.path, err);
  }
  if (keep_times_and_mode) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.fd.get(), times) != 0) {
      return failed("cp: preserving times for", out.path, errno);
    }
  }
  return {"", "", 0};
}

}  // namespace

CommandResult copy_file(const std::string& source, const std::string& target, bool keep_times_and_mode) {
  std::string made;
  return copy_through(
      source, target, keep_times_and_mode,
      [&target](mode_t mode) { return NewTemporary{create_file_afresh(target, mode), target}; }, made);
}

CommandResult copy_to_temporary_beside(const std::string& source, const std::string& target, std::string& tmp,
                                       bool keep_times_and_mode) {
  tmp.clear();
  std::string made;
  const CommandResult r = copy_through(
      source, target, keep_times_and_mode, [&target](mode_t mode) { return create_temporary_beside(target, mode); },
      made);
  if (r.rc != 0) {
    if (!made.empty()) {
      ::unlink(made.c_str());
    }
    return r;
  }
  tmp = made;
  return r;
}

CommandResult file_link(const std::string& link_target, const std::string& link_path) {
  delete_file(link_path);
  if (!folder_reached_without_link(link_path)) {
    return refused_link_on_the_way(link_path);
  }
  return run_cmd({"ln", "-s", "--", link_target, link_path});
}

CommandResult make_directory(const std::string& path) {
  if (const int err = make_directories(path); err != 0) {
    return failed("mkdir: cannot create directory", path, err);
  }
  return {"", "", 0};
}

std::optional<std::string> read_file_text(const std::string& path, std::string* error,
                                          std::optional<std::size_t> max_bytes) {
  std::string reason;
  const UniqueFd fd = open_for_reading(path, reason);
  std::optional<std::string> text;
  if (fd) {
    text = read_all(fd.get(), reason, max_bytes ? max_bytes : default_read_cap(path));
  }
  if (!text && error != nullptr) {
    *error = reason;
  }
  return text;
}

std::optional<std::string> read_file_for_copy(const std::string& path, std::string* error,
                                              std::optional<std::size_t> max_bytes, const WebUser& web) {
  std::string reason;
  const UniqueFd fd = open_for_web_copy(path, reason, web);
  std::optional<std::string> text;
  if (fd) {
    text = read_all(fd.get(), reason, max_bytes ? max_bytes : default_read_cap(path));
  }
  if (!text && error != nullptr) {
    *error = reason;
  }
  return text;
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
  try {
    throw std::filesystem::filesystem_error("Dateigroesse nicht lesbar", path,
                                            std::error_code(err == 0 ? EISDIR : err, std::generic_category()));
  } catch (...) {
    attach_exception();
  }
  return -1;
}

CommandResult os_replace_file(const std::string& source, const std::string& target, double timeout_s) {
  // rename(2) replaces a link at the target and never writes through it; a folder link on the way
  // would still move the file elsewhere.
  if (!folder_reached_without_link(target)) {
    return {"", "Link im Pfad: " + target, 5};
  }
  int err = platform().fs.rename(source, target);
  // No file can replace a folder: one planted at the program's file goes aside (with its boot-log
  // line), and the file takes its place.
  if ((err == EISDIR || err == ENOTEMPTY || err == EEXIST) && regular_file_at(source) &&
      planted_entry_kind(target) && clear_planted_entry(target)) {
    err = platform().fs.rename(source, target);
  }
  if (err == 0) {
    return {"", "", 0};
  }
  const std::string why = std::string(std::strerror(err)) + ": " + source + " -> " + target;
  if (!exists_no_follow(source)) {
    return {"", "Quelldatei fehlt: " + why, 2};
  }
  if (err == EACCES || err == EPERM) {
    CommandResult r = run_cmd({"mv", "-f", "--", source, target}, {.timeout_s = timeout_s});
    if (r.rc != 0 && r.err.empty()) {
      r.err = why;
    }
    return r;
  }
  return {"", why, 5};
}

}  // namespace damvex
