#include "foundation/logs/safe_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "foundation/logs/logs.hpp"
#include "foundation/logs/planted_entries.hpp"
#include "foundation/logs/user_accounts.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

namespace stdfs = std::filesystem;

std::string without_trailing_slashes_but_root(std::string p) {
  while (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  }
  return p;
}

std::string normal_form(const std::string& path) {
  return without_trailing_slashes_but_root(stdfs::path(path).lexically_normal().string());
}

bool strictly_below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

// The folder of `folders_others_can_write` that holds `path` (the innermost), or empty.
std::string guarding_folder(const std::string& normal_path) {
  std::string best;
  for (const std::string& folder : folders_others_can_write()) {
    if (strictly_below(normal_path, folder) && folder.size() > best.size()) {
      best = folder;
    }
  }
  return best;
}

// The open folder that holds a path, and the path's last name.
struct Location {
  UniqueFd folder;
  std::string name;
};

// Below a folder that others can write, the folders on the way are opened without following a
// link; the folder itself and what lies above it belong to the system.
std::optional<Location> locate_path(const std::string& path) {
  const std::string p = normal_form(path);
  const stdfs::path as_path(p);
  Location loc;
  loc.name = as_path.filename().string();
  if (loc.name.empty() || loc.name == "." || loc.name == "..") {
    errno = EINVAL;
    return std::nullopt;
  }
  const std::string parent = as_path.parent_path().string();
  FileSystem& fs = platform().fs;
  const std::string guard = guarding_folder(p);
  if (guard.empty()) {
    loc.folder = fs.open(parent.empty() ? "." : parent, O_PATH | O_DIRECTORY);
  } else {
    UniqueFd base = fs.open(guard, O_PATH | O_DIRECTORY);
    if (!base || parent == guard) {
      loc.folder = std::move(base);
    } else {
      loc.folder = fs.open_beneath(base.get(), parent.substr(guard.size() + 1), O_PATH | O_DIRECTORY);
    }
  }
  if (!loc.folder) {
    return std::nullopt;
  }
  return loc;
}

std::vector<std::string> canonical_folders_links_may_lead_to() {
  std::vector<std::string> out;
  for (const std::string& folder : folders_links_may_lead_to()) {
    std::error_code ec;
    const stdfs::path real = stdfs::weakly_canonical(folder, ec);
    out.push_back(ec ? folder : without_trailing_slashes_but_root(real.string()));
  }
  return out;
}

bool inside_any(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (strictly_below(path, folder)) {
      return true;
    }
  }
  return false;
}

bool read_guarded(const std::string& normal_path) {
  for (const std::string& folder : folders_links_may_lead_to()) {
    if (strictly_below(normal_path, folder)) {
      return true;
    }
  }
  return false;
}

// `open_regular_without_link` with the errno of a failed open in `err` (ELOOP for a link).
UniqueFd open_regular_keeping_errno(const std::string& path, std::string& reason, int& err) {
  std::optional<Location> loc = locate_path(path);
  if (!loc) {
    err = errno;
    reason = std::strerror(err);
    return UniqueFd();
  }
  UniqueFd fd = platform().fs.open_beneath(loc->folder.get(), loc->name,
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!fd) {
    err = errno;
    // A socket cannot be opened at all (ENXIO): it is no regular file either.
    reason = err == ENXIO ? std::string(not_regular_file_reason) : std::strerror(err);
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    reason = std::strerror(err);
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    reason = not_regular_file_reason;
    return UniqueFd();
  }
  return fd;
}

}  // namespace

std::vector<std::string> folders_others_can_write() {
  return {root_path("/var/www/html"), root_path("/home/pi"), root_path("/var/log/damvex"), root_path("/var/tmp")};
}

std::vector<std::string> folders_links_may_lead_to() {
  return {root_path("/var/www/html"), root_path("/var/log/damvex")};
}

namespace {

// The exclusive create of `name` in the open folder, with exactly `mode` when one is given.
UniqueFd create_exclusive(const Location& loc, const std::string& name, std::optional<mode_t> mode, int flags) {
  UniqueFd fd = platform().fs.open_beneath(loc.folder.get(), name, flags | O_CREAT | O_EXCL | O_NOFOLLOW,
                                           mode.value_or(0644));
  if (fd && mode && ::fchmod(fd.get(), *mode) != 0) {
    const int err = errno;
    ::unlinkat(loc.folder.get(), name.c_str(), 0);
    errno = err;
    return UniqueFd();
  }
  return fd;
}

constexpr std::size_t temporary_random_letters = 12;
constexpr std::string_view temporary_letters = "0123456789abcdefghijklmnopqrstuvwxyz";
// A target's name longer than this is cut in its temporary's name, which must stay within NAME_MAX.
constexpr std::size_t temporary_name_part_max = 200;

std::string random_letters(std::random_device& random) {
  std::uniform_int_distribution<std::size_t> pick(0, temporary_letters.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < temporary_random_letters; ++i) {
    out += temporary_letters[pick(random)];
  }
  return out;
}

}  // namespace

UniqueFd create_file_afresh(const std::string& path, std::optional<mode_t> mode, int flags) {
  // A folder planted at a name that must stay fixed would block every write to it, across restarts.
  if (below_folder_others_can_write(path)) {
    clear_planted_entry(path);
  }
  std::optional<Location> loc = locate_path(path);
  if (!loc) {
    return UniqueFd();
  }
  ::unlinkat(loc->folder.get(), loc->name.c_str(), 0);
  return create_exclusive(*loc, loc->name, mode, flags);
}

NewTemporary create_temporary_beside(const std::string& target, std::optional<mode_t> mode, int flags) {
  std::optional<Location> loc = locate_path(target);
  if (!loc) {
    return {};
  }
  const stdfs::path folder = stdfs::path(target).parent_path();
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name =
        "." + loc->name.substr(0, temporary_name_part_max) + "." + random_letters(random) + ".tmp";
    UniqueFd fd = create_exclusive(*loc, name, mode, flags);
    if (fd) {
      return {std::move(fd), (folder / name).string()};
    }
    if (errno != EEXIST) {
      return {};
    }
  }
  errno = EEXIST;
  return {};
}

std::string random_name_letters() {
  std::random_device random;
  return random_letters(random);
}

bool temporary_name_form(std::string_view name) {
  constexpr std::string_view tail = ".tmp";
  const std::size_t fixed = 1 + 1 + temporary_random_letters + tail.size();  // ".", name, ".", letters, tail
  if (name.size() < fixed + 1 || name.front() != '.' || !name.ends_with(tail)) {
    return false;
  }
  const std::string_view letters = name.substr(name.size() - tail.size() - temporary_random_letters,
                                               temporary_random_letters);
  return name[name.size() - tail.size() - temporary_random_letters - 1] == '.' &&
         letters.find_first_not_of(temporary_letters) == std::string_view::npos;
}

UniqueFd open_for_appending(const std::string& path, int extra_flags) {
  std::optional<Location> loc = locate_path(path);
  if (!loc) {
    return UniqueFd();
  }
  // Emptied only once the descriptor is known to be the log's own file.
  const bool empty_it = (extra_flags & O_TRUNC) != 0;
  UniqueFd fd = platform().fs.open_beneath(
      loc->folder.get(), loc->name,
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (extra_flags & ~O_TRUNC), 0644);
  if (!fd) {
    if (errno == ENXIO) {
      errno = EINVAL;  // a FIFO without a reader, or a socket
    }
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return UniqueFd();
  }
  if (st.st_nlink > 1 || !sole_name_at(loc->folder.get(), loc->name, st)) {
    errno = EMLINK;
    return UniqueFd();
  }
  if (empty_it && ::ftruncate(fd.get(), 0) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool refused_as_planted(int err) { return err == ELOOP || err == EXDEV || err == EINVAL || err == EMLINK; }

UniqueFd open_for_reading(const std::string& path, std::string& reason) {
  const std::string p = normal_form(path);
  if (!read_guarded(p)) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      reason = std::strerror(errno);
    }
    return fd;
  }
  std::error_code ec;
  const std::string real = stdfs::canonical(p, ec).string();
  if (ec) {
    reason = std::strerror(ec.value());
    return UniqueFd();
  }
  const std::vector<std::string> allowed = canonical_folders_links_may_lead_to();
  if (!inside_any(real, allowed)) {
    reason = link_outside_reason;
    return UniqueFd();
  }
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) {
    reason = std::strerror(errno);
    return UniqueFd();
  }
  if (S_ISDIR(st.st_mode)) {
    reason = std::strerror(EISDIR);
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    reason = not_regular_file_reason;
    return UniqueFd();
  }
  UniqueFd fd(::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    reason = std::strerror(errno);
    return fd;
  }
  // A link swapped in between the check and the open.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = not_regular_file_reason;
    return UniqueFd();
  }
  const std::optional<std::string> opened = platform().fs.descriptor_path(fd.get());
  if (!opened || !inside_any(*opened, allowed)) {
    reason = link_outside_reason;
    return UniqueFd();
  }
  return fd;
}

UniqueFd open_regular_without_link(const std::string& path, std::string& reason) {
  int err = 0;
  return open_regular_keeping_errno(path, reason, err);
}

WebUser web_server_user() {
  WebUser web;
  web.uid = user_id_of("www-data");
  if (std::optional<std::set<unsigned>> groups = user_group_ids("www-data")) {
    web.groups = std::move(*groups);
    web.known = true;
  }
  return web;
}

bool web_user_could_read(const struct stat& st, const WebUser& web) {
  if (!S_ISREG(st.st_mode)) {
    return false;
  }
  if (!web.known) {
    return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  }
  if (web.uid && st.st_uid == *web.uid) {
    return (st.st_mode & S_IRUSR) != 0;
  }
  if (web.groups.contains(st.st_gid)) {
    return (st.st_mode & S_IRGRP) != 0;
  }
  return (st.st_mode & S_IROTH) != 0;
}

bool own_sftp_log_link(const std::string& path) {
  if (stdfs::path(normal_form(path)).filename() != "sftp.log") {
    return false;
  }
  std::error_code ec;
  const stdfs::path target = stdfs::read_symlink(path, ec);
  return !ec && target.string() == dateiname_sftp_client_log();
}

UniqueFd open_for_web_copy(const std::string& path, std::string& reason, const WebUser& web) {
  int err = 0;
  const std::string opened = own_sftp_log_link(path) ? dateiname_sftp_client_log() : path;
  UniqueFd fd = open_regular_keeping_errno(opened, reason, err);
  if (!fd) {
    if (err == ELOOP) {
      reason = link_not_followed_reason;
    }
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    reason = std::strerror(errno);
    return UniqueFd();
  }
  if (st.st_nlink > 1) {
    reason = hard_link_reason(st.st_nlink);
    return UniqueFd();
  }
  if (!sole_name_at(AT_FDCWD, opened, st)) {
    reason = replaced_meanwhile_reason;
    return UniqueFd();
  }
  if (!web_user_could_read(st, web)) {
    reason = not_web_readable_reason;
    return UniqueFd();
  }
  return fd;
}

std::optional<std::size_t> default_read_cap(const std::string& path) {
  return read_guarded(normal_form(path)) ? std::optional<std::size_t>(status_file_cap) : std::nullopt;
}

std::string over_cap_reason(std::size_t max_bytes) {
  return "Datei groesser als " + std::to_string(max_bytes) + " Bytes";
}

std::optional<std::string> read_all(int fd, std::string& reason, std::optional<std::size_t> max_bytes) {
  if (max_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > *max_bytes) {
      reason = over_cap_reason(*max_bytes);
      return std::nullopt;
    }
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    std::size_t want = sizeof buffer;
    if (max_bytes) {
      want = std::min(want, *max_bytes + 1 - text.size());
    }
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      reason = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) {
      return text;
    }
    // The file may grow after the fstat.
    if (max_bytes && text.size() + static_cast<std::size_t>(n) > *max_bytes) {
      reason = over_cap_reason(*max_bytes);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool sealed_own_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool sealed_own_file_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && sealed_own_file(st);
}

bool below_folder_others_can_write(const std::string& path) { return !guarding_folder(normal_form(path)).empty(); }

namespace {

// Whether the regular file the descriptor's look `st` found is the only file of its name, taken
// where nobody else can reach that name: the name goes into a folder of the program's own (0700)
// for the look and comes back. A look through the descriptor alone does not settle it: a hard link
// to a root file can lose its second name between the open and that look, and the change made
// then would reach the root file. In the private folder nobody can give the file a name or take
// one away, so one name there means that no other file lies behind it. 0, or why not: the name
// gone or replaced meanwhile, a hard link, or no private folder to be had. Whatever was put at the
// name while it was away (an appender's new log, a planted entry) gives way to it again and goes,
// so that no file loses its place for an owner change.
OwnerChangeResult confirm_sole_name(const Location& loc, const struct stat& st) {
  std::random_device random;
  const std::string hold = "." + loc.name.substr(0, temporary_name_part_max) + "." + random_letters(random) + ".tmp";
  if (::mkdirat(loc.folder.get(), hold.c_str(), 0700) != 0) {
    return {errno, std::strerror(errno)};
  }
  const UniqueFd held(::openat(loc.folder.get(), hold.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat folder {};
  if (!held || ::fstat(held.get(), &folder) != 0 || folder.st_uid != ::geteuid() ||
      (folder.st_mode & 07777) != 0700) {
    // Swapped for another folder before it was opened: left where it is.
    return {EAGAIN, std::string(replaced_meanwhile_reason)};
  }
  constexpr const char* inside = "f";
  OwnerChangeResult result{0, ""};
  if (::renameat2(loc.folder.get(), loc.name.c_str(), held.get(), inside, RENAME_NOREPLACE) != 0) {
    result = {errno, std::strerror(errno)};
  } else {
    struct stat there {};
    if (::fstatat(held.get(), inside, &there, AT_SYMLINK_NOFOLLOW) != 0) {
      result = {errno, std::strerror(errno)};
    } else if (there.st_dev != st.st_dev || there.st_ino != st.st_ino) {
      result = {EAGAIN, std::string(replaced_meanwhile_reason)};
    } else if (there.st_nlink > 1) {
      result = {EMLINK, hard_link_reason(there.st_nlink)};
    }
    if (::renameat2(held.get(), inside, loc.folder.get(), loc.name.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      if (err == EEXIST &&
          ::renameat2(held.get(), inside, loc.folder.get(), loc.name.c_str(), RENAME_EXCHANGE) == 0) {
        // Only this name of what came meanwhile goes; a folder stays in the private folder,
        // which then stays too, named as a temporary, for the start to keep aside.
        if (::unlinkat(held.get(), inside, 0) != 0) {
          ::unlinkat(held.get(), inside, AT_REMOVEDIR);
        }
      } else {
        result = {err, std::strerror(err)};
      }
    }
  }
  ::unlinkat(loc.folder.get(), hold.c_str(), AT_REMOVEDIR);
  return result;
}

}  // namespace

std::optional<OwnerChangeResult> change_owner_of_guarded_file(const std::string& owner, const std::string& path) {
  if (!below_folder_others_can_write(path)) {
    return std::nullopt;
  }
  // A first look that needs no open: what it finds missing or a link is refused as it stands; what
  // it finds otherwise counts only as the descriptor shows it.
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    return OwnerChangeResult{errno, std::strerror(errno)};
  }
  if (S_ISLNK(seen.st_mode)) {
    return OwnerChangeResult{ELOOP, std::string(link_not_followed_reason)};
  }
  std::optional<Location> loc = locate_path(path);
  if (!loc) {
    return OwnerChangeResult{errno, errno == ELOOP ? std::string(link_not_followed_reason) : std::strerror(errno)};
  }
  // O_PATH: the owner changes without the right to read the file, and opening it does nothing. A
  // link at the name is opened as the link itself and refused by its type below.
  const UniqueFd fd = platform().fs.open_beneath(loc->folder.get(), loc->name, O_PATH | O_NOFOLLOW);
  if (!fd) {
    return OwnerChangeResult{errno, errno == ELOOP ? std::string(link_not_followed_reason) : std::strerror(errno)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return OwnerChangeResult{errno, std::strerror(errno)};
  }
  if (S_ISLNK(st.st_mode)) {
    return OwnerChangeResult{ELOOP, std::string(link_not_followed_reason)};
  }
  if (S_ISDIR(st.st_mode)) {
    const int err = platform().fs.change_owner(fd.get(), owner);
    return OwnerChangeResult{err, err == 0 ? std::string() : std::strerror(err)};
  }
  if (!S_ISREG(st.st_mode)) {
    return OwnerChangeResult{EINVAL, std::string(not_regular_file_reason)};
  }
  if (st.st_nlink > 1) {
    return OwnerChangeResult{EMLINK, hard_link_reason(st.st_nlink)};
  }
  if (OwnerChangeResult sole = confirm_sole_name(*loc, st); sole.err != 0) {
    return sole;
  }
  // The descriptor's file is known now to have had no other name: whatever happens to the name
  // from here on, the change reaches no file behind it.
  const int err = platform().fs.change_owner(fd.get(), owner);
  return OwnerChangeResult{err, err == 0 ? std::string() : std::strerror(err)};
}

bool sole_name_at(int folder, const std::string& name, const struct stat& st) {
  struct stat now {};
  return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
         now.st_ino == st.st_ino && now.st_nlink == 1;
}

std::string hard_link_reason(std::uint64_t links) {
  return "harter Link (" + std::to_string(links) + " Namen)";
}

int set_file_mode(const std::string& path, mode_t mode) {
  std::optional<Location> loc = locate_path(path);
  if (!loc) {
    return errno;
  }
  const UniqueFd fd = platform().fs.open_beneath(loc->folder.get(), loc->name,
                                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    return errno;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return errno;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return EINVAL;
  }
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    return EMLINK;
  }
  if (S_ISREG(st.st_mode) && below_folder_others_can_write(path)) {
    if (const OwnerChangeResult sole = confirm_sole_name(*loc, st); sole.err != 0) {
      return sole.err;
    }
  }
  return ::fchmod(fd.get(), mode) == 0 ? 0 : errno;
}

int make_directories(const std::string& path, mode_t mode) {
  const std::string p = normal_form(path);
  const std::string guard = guarding_folder(p);
  std::error_code ec;
  if (guard.empty()) {
    stdfs::create_directories(p, ec);
    return ec ? ec.value() : 0;
  }
  stdfs::create_directories(guard, ec);
  if (ec) {
    return ec.value();
  }
  FileSystem& fs = platform().fs;
  UniqueFd current = fs.open(guard, O_PATH | O_DIRECTORY);
  if (!current) {
    return errno;
  }
  for (const auto& part : stdfs::path(p.substr(guard.size() + 1))) {
    const std::string name = part.string();
    if (name.empty() || name == ".") {
      continue;
    }
    if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return errno;
    }
    UniqueFd next = fs.open_beneath(current.get(), name, O_PATH | O_DIRECTORY);
    if (!next) {
      return errno;
    }
    current = std::move(next);
  }
  return 0;
}

bool folder_reached_without_link(const std::string& path) {
  const std::string p = normal_form(path);
  const std::string guard = guarding_folder(p);
  if (guard.empty()) {
    return true;
  }
  const int saved = errno;
  // A missing folder on the way: the command fails on its own.
  const bool reached = locate_path(p).has_value() || errno == ENOENT;
  errno = saved;
  return reached;
}

}  // namespace damvex
