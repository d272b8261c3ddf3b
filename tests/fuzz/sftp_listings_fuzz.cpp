// What an SFTP server answers the backup synchronisation: folder listings with names, kinds, sizes
// and times, and the status replies of the folder creation. The input is the server: one line per
// entry, fields split by tabs (kind "d", "f" or another, the folder it lies in or "*" for every
// folder, its name, size, time); a line of kind "s" names a path whose status request succeeds.
// Whatever the server lists, the index holds only relative paths that stay inside the device
// folder, ends (a loop of folders ends at the depth bound), and the folder creation makes only the
// prefixes of the path it was given.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "maintenance/backup_sync.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

constexpr const char* device_folder = "/Damvex-Backup/geraet_B827EBAABB0C";

std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) {
      return fields;
    }
    start = tab + 1;
  }
}

std::int64_t number_of(const std::string& text) {
  if (text.empty() || text.size() > 18) {
    return -1;
  }
  std::int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return -1;
    }
    n = n * 10 + (c - '0');
  }
  return n;
}

class ListedServer final : public SftpSession {
 public:
  explicit ListedServer(std::string_view input) {
    for (const std::string& line : split_lines(input)) {
      std::vector<std::string> f = fields_of(line);
      if (f.size() < 2) {
        continue;
      }
      if (f[0] == "s") {
        present_.insert(f[1]);
        continue;
      }
      f.resize(5);
      RemoteEntry e;
      e.kind = f[0] == "d" ? RemoteEntry::Kind::directory : f[0] == "f" ? RemoteEntry::Kind::file : RemoteEntry::Kind::other;
      e.name = f[2];
      e.size = number_of(f[3]);
      e.mtime = number_of(f[4]);
      listings_[f[1]].push_back(std::move(e));
    }
  }

  std::optional<RemoteEntry> stat(const std::string& path) override {
    if (present_.contains(path)) {
      return RemoteEntry{path, RemoteEntry::Kind::directory, -1, -1};
    }
    return std::nullopt;
  }
  void mkdir(const std::string& path, int) override { made.push_back(path); }
  std::optional<std::vector<RemoteEntry>> readdir(const std::string& path) override {
    std::vector<RemoteEntry> entries;
    for (const char* key : {"*", path.c_str()}) {
      if (const auto it = listings_.find(key); it != listings_.end()) {
        entries.insert(entries.end(), it->second.begin(), it->second.end());
      }
    }
    if (entries.empty() && !listings_.contains(path)) {
      return std::nullopt;
    }
    return entries;
  }
  void write(const std::string&, const std::string&) override {}
  bool rename_posix(const std::string&, const std::string&) override { return true; }
  void rename(const std::string&, const std::string&) override {}
  bool unlink(const std::string&) override { return true; }
  void rmdir(const std::string&) override {}
  void utimes(const std::string&, std::int64_t) override {}

  std::vector<std::string> made;

 private:
  std::map<std::string, std::vector<RemoteEntry>> listings_;
  std::set<std::string> present_;
};

void check_index_path(const std::string& path) {
  std::size_t start = 0;
  int depth = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      fuzz_fail("an index path that leaves the device folder or adds a command: " + path);
    }
    if (++depth > backup_index_max_depth + 1) {
      fuzz_fail("an index path deeper than the bound: " + path);
    }
    if (slash == std::string::npos) {
      return;
    }
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ListedServer server(as_text(data, size));
  try {
    for (const auto& [path, entry] : _sftp_index(server, device_folder)) {
      check_index_path(path);
      if (entry.size < -1 || entry.mtime < -1) {
        fuzz_fail("a negative size or time in the index: " + path);
      }
    }
  } catch (const RemoteError&) {
    // the depth bound: the run ends with its error entry
  }
  try {
    _sftp_mkdir_p(server, device_folder, 0750);
  } catch (const RemoteError&) {
  }
  const std::string folder = device_folder;
  for (const std::string& made : server.made) {
    if (!folder.starts_with(made) || (made.size() < folder.size() && folder[made.size()] != '/')) {
      fuzz_fail("a folder made that is no prefix of the device folder: " + made);
    }
  }
  return 0;
}
