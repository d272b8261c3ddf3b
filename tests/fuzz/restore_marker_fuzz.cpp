// What the next start reads of a restore in /home/pi/, a folder the user `pi` can write: the
// marker, the staging's plan (with the marker's digest of it, so that its content is what gets
// judged) and a rollback set's plan, for the start and for the command line's search for a set;
// and the names the web server's user leaves in the upload folder, for the upload import. The first
// byte chooses. Whatever they say, the start refuses with an `Error` or goes on and nothing outside
// the web root and /home/pi/ changes; the search never fails and changes nothing; the import takes
// only regular `backup_*.zip` files into the repository.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/files/digests.hpp"
#include "foundation/text/json_writer.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/restore.hpp"
#include "maintenance/restore_apply.hpp"
#include "maintenance/restore_cli.hpp"
#include "maintenance/upload_import.hpp"
#include <filesystem>
#include <sstream>

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

constexpr const char* restore_id = "20260330-123456-deadbeef";
constexpr const char* staged_content = "1;2\n";

nlohmann::ordered_json marker_for(const std::string& state, const std::string& plan_sha256) {
  return {{"plan_sha256", plan_sha256},
          {"restore_id", restore_id},
          {"rollback_path", verzeichnis_backup_restore_rollback() + "/" + restore_id},
          {"schema_version", 1},
          {"staging_path", verzeichnis_backup_restore() + "/" + restore_id},
          {"state", state}};
}

void place(FuzzRoot& root, std::uint8_t choice, std::string_view text) {
  const std::string staging = std::string("/home/pi/files_to_restore/") + restore_id;
  const std::string rollback = std::string("/home/pi/files_to_restore_rollback/") + restore_id;
  root.write(staging + "/files/daten/a.dat", staged_content);
  root.write(rollback + "/files/daten/a.dat", staged_content);
  root.write("/var/www/html/daten/a.dat", "alt\n");
  switch (choice % 5) {
    case 0:
      root.write("/home/pi/damvex_restore_pending.json", text);
      break;
    case 1:
      root.write(staging + "/restore_plan.json", text);
      write_restore_marker(marker_for("prepared", sha256_hex(text)));
      break;
    default:  // 2, and 3 for the command line's search
      root.write(rollback + "/rollback_plan.json", text);
      write_restore_marker(marker_for("rolling_back", ""));
      break;
  }
}

// The search for a rollback set over the same files: it never throws and never writes.
void check_rollback_search(FuzzRoot& root) {
  const auto before = root.snapshot();
  std::ostringstream out;
  _cli_restore_list(out);
  const std::optional<CliRollbackSet> set = _cli_valid_restore_rollback();
  if (set && set->name != std::string("restore-rollback:") + restore_id) {
    fuzz_fail("a rollback set under another name: " + set->name);
  }
  if (root.snapshot() != before) {
    fuzz_fail("the search for a rollback set changed a file");
  }
}

// Each line a name in the upload folder: a file, or with a leading "@" a link to /etc/passwd.
void check_upload_import(FuzzRoot& root, std::string_view text) {
  root.write("/etc/passwd", "root:x:0:0");
  root.write("/var/www/html/backup/repository/.keep", "");
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    const bool link = line.starts_with("@");
    const std::string name = link ? line.substr(1) : line;
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        name == "." || name == "..") {
      continue;
    }
    const std::string path = root.path("/var/www/html/backup/upload/" + name);
    std::error_code ec;
    if (link) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
      std::filesystem::create_symlink(root.path("/etc/passwd"), path, ec);
    } else {
      root.write("/var/www/html/backup/upload/" + name, "zip");
    }
  }
  const auto before = root.snapshot();
  try {
    add_to_repository();
  } catch (const Error&) {
    // no upload folder
  }
  const auto after = root.snapshot();
  const std::string changed = changed_outside(before, after, {"/var/www/html/backup/", "/var/www/html/backup.log", "/var/www/html/verbose.log"});
  if (!changed.empty()) {
    fuzz_fail("the upload import changed a file outside the backups: " + changed);
  }
  for (const auto& [path, content] : after) {
    if (path.starts_with("/var/www/html/backup/repository/") && content.starts_with("-> ")) {
      fuzz_fail("a link moved into the repository: " + path);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  no_exception_escapes("restore marker", [&] {
    if (data[0] % 5 == 4) {
      check_upload_import(root, as_text(data + 1, size - 1));
      return;
    }
    place(root, data[0], as_text(data + 1, size - 1));
    if (data[0] % 5 == 3) {
      check_rollback_search(root);
      return;
    }
    const auto before = root.snapshot();
    try {
      apply_pending_restore_early();
    } catch (const Error&) {
      // the start is refused with its text
    }
    const std::string changed = changed_outside(before, root.snapshot(), {"/var/www/html/", "/home/pi/"});
    if (!changed.empty()) {
      fuzz_fail("a restore changed a file outside its folders: " + changed);
    }
  });
  return 0;
}
