// What an archive from an upload brings the backup's readers: the manifest (and the same text as a
// settings copy for the settings check), member names, the archive itself (directory, names,
// attributes, compressed members, the restore's checks of the directory), file names for the
// managed-extension test, and the restore's staging of a whole archive. The first byte chooses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/support/fuzz_root.hpp"
#include <filesystem>
#include <system_error>

#include "maintenance/backup_archive.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/restore_staging.hpp"
#include "maintenance/zip_archive.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

// What a restore may read of one member; a small input that inflates beyond it is refused there.
constexpr std::uint64_t member_cap = 4U << 20;

void check_safe_name(std::string_view name) {
  const std::optional<std::string> safe = _safe_restore_member_name(name);
  if (!safe) {
    return;
  }
  if (_safe_restore_member_name(*safe) != safe) {
    fuzz_fail("a canonical member name that is not its own canonical form: " + *safe);
  }
  if (safe->empty() || safe->front() == '/' || safe->find('\\') != std::string::npos ||
      safe->find('\0') != std::string::npos || *safe == ".." || safe->starts_with("../") ||
      safe->find("/../") != std::string::npos || safe->ends_with("/..")) {
    fuzz_fail("an unsafe member name passed: " + *safe);
  }
}

// The settings check takes a text as a settings copy or refuses it with its text, nothing else.
void check_settings_copy(std::string_view text) {
  try {
    check_restore_config_file("damvex_config_json.bak", text.size(), [&] { return std::string(text); });
  } catch (const RestoreContentError& e) {
    if (std::string_view(e.what()) != "Konfigurationsstruktur ungueltig: damvex_config_json.bak") {
      fuzz_fail(std::string("a settings check refusal of another text: ") + e.what());
    }
  }
}

void check_manifest(std::string_view text) {
  check_settings_copy(text);
  BackupManifest m;
  try {
    m = read_backup_manifest(text);
  } catch (const BackupManifestError&) {
    return;  // refused with its text for the restore log
  }
  for (const BackupManifestFile& f : m.files) {
    if (_safe_restore_member_name(f.path) != f.path || f.path == backup_manifest_name) {
      fuzz_fail("a manifest path that is not safe and canonical: " + f.path);
    }
    if (f.size > backup_manifest_max_file_size || f.sha256.size() != 64 ||
        f.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
      fuzz_fail("a manifest entry out of its ranges: " + f.path);
    }
  }
  const std::string written = backup_manifest_text(m);
  const BackupManifest again = read_backup_manifest(written);
  if (backup_manifest_text(again) != written) {
    fuzz_fail("a manifest that does not read back as written");
  }
}

void check_archive(std::string_view bytes) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  root.write("/var/www/html/backup/upload/upload.zip", bytes);
  try {
    const ZipReader reader(root.path("/var/www/html/backup/upload/upload.zip"));
    RestoreDirectoryCheck check(true);
    for (const ZipEntry& e : reader.entries()) {
      check_safe_name(e.name);
      if (!is_directory_entry(e)) {
        const RestoreDirectoryCheck::Verdict verdict = check.judge(e);
        if (verdict.path && (verdict.refusal || _safe_restore_member_name(e.name) != verdict.path ||
                             !is_managed_file_name(verdict.path->substr(verdict.path->rfind('/') + 1)))) {
          fuzz_fail("the directory check took an entry it must refuse: " + e.name);
        }
        if (verdict.ratio && !verdict.refusal) {
          fuzz_fail("a ratio verdict without its refusal: " + e.name);
        }
      }
      std::uint64_t passed = 0;
      try {
        const std::uint64_t n = reader.read(e, [&](std::string_view piece) { passed += piece.size(); }, member_cap);
        if (n > member_cap || n != passed) {
          fuzz_fail("a member read past its cap");
        }
      } catch (const ZipArchiveError&) {
        // a damaged or encrypted member, or one over the cap
      }
      if (passed > member_cap) {
        fuzz_fail("a member passed on past its cap");
      }
    }
  } catch (const ZipArchiveError&) {
    // no archive
  }
}

// A refused archive leaves no staging folder; a staged one holds only what its plan lists.
void check_staging(std::string_view bytes) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  root.write("/var/www/html/backup/repository/backup_fuzz.zip", bytes);
  std::error_code ec;
  try {
    const RestoreMarker marker = _prepare_restore_staging(root.path("/var/www/html/backup/repository/backup_fuzz.zip"), false);
    if (!std::filesystem::is_regular_file(marker.staging_path + "/restore_plan.json")) {
      fuzz_fail("a staging without its plan");
    }
    std::filesystem::remove_all(marker.staging_path, ec);
  } catch (const Error&) {
    // refused with its text
  }
  if (!std::filesystem::is_empty(verzeichnis_backup_restore(), ec) && !ec) {
    fuzz_fail("a staging folder left behind");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot::get();
  const std::string_view text = as_text(data + 1, size - 1);
  no_exception_escapes("backup archive", [&] {
    switch (data[0] % 5) {
      case 0:
        check_manifest(text);
        break;
      case 1:
        check_safe_name(text);
        break;
      case 2:
        check_archive(text);
        break;
      case 4:
        check_staging(text);
        break;
      default: {
        const std::string ext = managed_extension(text);
        if (ext.find('.') != std::string::npos || ext.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
          fuzz_fail("an extension with a dot or a capital: " + ext);
        }
        break;
      }
    }
  });
  return 0;
}
