// What the next start reads of a restore in /home/pi/, a folder the user `pi` can write: the
// marker, the staging's plan (with the marker's digest of it, so that its content is what gets
// judged) and a rollback set's plan. The first byte chooses. Whatever they say, the start refuses
// with an `Error` or goes on, and nothing outside the web root and /home/pi/ changes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/files/digests.hpp"
#include "foundation/text/json_writer.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/restore.hpp"
#include "maintenance/restore_apply.hpp"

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
  switch (choice % 3) {
    case 0:
      root.write("/home/pi/damvex_restore_pending.json", text);
      break;
    case 1:
      root.write(staging + "/restore_plan.json", text);
      write_restore_marker(marker_for("prepared", sha256_hex(text)));
      break;
    default:
      root.write(rollback + "/rollback_plan.json", text);
      write_restore_marker(marker_for("rolling_back", ""));
      break;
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
    place(root, data[0], as_text(data + 1, size - 1));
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
