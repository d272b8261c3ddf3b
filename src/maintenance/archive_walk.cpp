#include "maintenance/archive_walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "foundation/logs/safe_files.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/sha256.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace stdfs = std::filesystem;

bool path_inside(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) &&
                            path[folder.size()] == '/');
}

namespace {

// A walk entry as a member, or none when it is skipped. A link is followed only to a regular file
// where `holds` allows: the web server's user can plant one to /etc/shadow, which would then lie in
// an archive. A member is read only when its descriptor shows a regular file: opening a FIFO would
// block the walk for good.
std::optional<ZipFileMember> member_of(const ArchiveWalk& rules, const std::string& path, const std::string& name,
                                       const stdfs::file_status& link_status) {
  std::string source = path;
  if (stdfs::is_symlink(link_status)) {
    if (rules.only_own_links && !own_sftp_log_link(path)) {
      rules.skipped(name, link_not_followed_reason);
      return std::nullopt;
    }
    std::error_code ec;
    const stdfs::path real = stdfs::canonical(path, ec);
    if (ec) {
      rules.skipped(name, "Link ohne Ziel");
      return std::nullopt;
    }
    if (stdfs::is_directory(stdfs::status(real, ec))) {
      rules.skipped(name, "Link auf ein Verzeichnis");
      return std::nullopt;
    }
    if (!rules.holds(real.string())) {
      rules.skipped(name, link_outside_reason);
      return std::nullopt;
    }
    source = real.string();
  }
  struct stat st {};
  UniqueFd fd;
  try {
    fd = open_file_to_read(source, st);
  } catch (const Error& e) {
    if (!rules.skip_unreadable) {
      throw;
    }
    rules.skipped(name, e.what());
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    rules.skipped(name, not_regular_file_reason);
    return std::nullopt;
  }
  if (rules.readable_by && !web_user_could_read(st, *rules.readable_by)) {
    rules.skipped(name, not_web_readable_reason);
    return std::nullopt;
  }
  // A folder on the way swapped for a link during the walk.
  const std::optional<std::string> opened_path = platform().fs.descriptor_path(fd.get());
  if (!opened_path || !rules.holds(*opened_path)) {
    rules.skipped(name, link_outside_reason);
    return std::nullopt;
  }
  ZipFileMember m;
  m.name = name;
  m.source_path = *opened_path;
  m.device = st.st_dev;
  m.inode = st.st_ino;
  m.mode = st.st_mode;
  m.mtime = st.st_mtime;
  m.size = static_cast<std::uint64_t>(st.st_size);
  return m;
}

}  // namespace

void walk_archive_members(const std::string& directory_path, const ArchiveWalk& rules,
                          const std::function<void(ZipFileMember member)>& member) {
  std::string top = directory_path;
  while (top.size() > 1 && top.back() == '/') {
    top.pop_back();
  }
  const std::string top_real = stdfs::canonical(top).string();
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const std::string folder_path = folder.empty() ? top : top + "/" + folder;
    // A folder swapped for a link after it was listed would lead the walk anywhere.
    std::error_code ec;
    if (stdfs::canonical(folder_path, ec).string() != (folder.empty() ? top_real : top_real + "/" + folder)) {
      rules.skipped(folder, link_outside_reason);
      continue;
    }
    std::vector<stdfs::directory_entry> entries;
    for (stdfs::directory_iterator it(folder_path, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) {
      if (!rules.skip_unreadable) {
        throw Error("Verzeichnis nicht lesbar: " + folder_path + ": " + ec.message(), ec.value());
      }
      rules.skipped(folder, ec.message());
      continue;
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    std::vector<std::string> sub_folders;
    for (const stdfs::directory_entry& e : entries) {
      const std::string leaf = e.path().filename().string();
      const std::string name = folder.empty() ? leaf : folder + "/" + leaf;
      std::error_code sec;
      const stdfs::file_status link_status = e.symlink_status(sec);
      if (sec == std::errc::no_such_file_or_directory) {
        continue;  // gone since the listing
      }
      if (sec) {
        // A path beyond PATH_MAX, among others: what the walk would have taken or entered is
        // named, by the type the listing gave where it gave one.
        std::error_code tec;
        if (e.is_directory(tec) ? !rules.enter || rules.enter(name) : !rules.take || rules.take(leaf, name)) {
          rules.skipped(name, sec == std::errc::filename_too_long ? std::string(path_too_long_reason) : sec.message());
        }
        continue;
      }
      if (stdfs::is_directory(link_status)) {
        if (!rules.enter || rules.enter(name)) {
          sub_folders.push_back(name);
        }
        continue;
      }
      if (rules.take && !rules.take(leaf, name)) {
        continue;
      }
      // No manifest could name it, nor a reader take it back.
      if (repair_utf8(name) != name) {
        rules.skipped(name, "Name ist kein UTF-8");
        continue;
      }
      // libzip would fail the whole archive at its add.
      if (zip_refuses_member_name(name)) {
        rules.skipped(name, zip_refused_name_reason);
        continue;
      }
      if (std::optional<ZipFileMember> m = member_of(rules, e.path().string(), name, link_status)) {
        member(std::move(*m));
      }
    }
    pending.insert(pending.end(), sub_folders.rbegin(), sub_folders.rend());
  }
}

}  // namespace damvex
