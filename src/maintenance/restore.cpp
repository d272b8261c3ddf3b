/*
 * Turns the plan and the marker of a restore into JSON, writes and reads such files, and answers
 * whether a path lies inside a folder once links are resolved. Text goes out through one writer
 * that fixes the format and hands back its bytes, and comes in through one check for UTF-8 and for
 * an object at the top. Failed file operations leave as RestoreSystemError and bad content as
 * RestoreContentError, so a caller can tell the two apart.
 */
#include "maintenance/restore.hpp"

#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace stdfs = std::filesystem;

std::string dateiname_backup_restore_marker() { return root_path("/home/pi/damvex_restore_pending.json"); }

bool restore_pending_marker_exists() { return check_file_exists(dateiname_backup_restore_marker()); }

void restore_system_failure(const std::string& what, int err) {
  throw RestoreSystemError(what + ": " + std::strerror(err), err);
}

nlohmann::ordered_json restore_plan_json(const RestorePlan& plan) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const RestorePlanFile& f : plan.files) {
    // The size must read back as an unsigned number: _load_and_verify_restore_plan refuses the
    // staged file otherwise.
    files.push_back({{"path", f.path}, {"sha256", f.sha256}, {"size", f.size}});
  }
  return {{"created_at", plan.created_at},
          {"files", std::move(files)},
          {"legacy_without_manifest", plan.legacy_without_manifest},
          {"restore_id", plan.restore_id},
          {"restore_scope", restore_scope_managed_overlay},
          {"schema_version", restore_schema_version},
          {"source_backup", plan.source_backup}};
}

nlohmann::ordered_json restore_marker_json(const RestoreMarker& marker) {
  nlohmann::ordered_json doc = {{"created_at", marker.created_at},
                                {"legacy_without_manifest", marker.legacy_without_manifest},
                                {"plan_sha256", marker.plan_sha256},
                                {"restore_id", marker.restore_id},
                                {"schema_version", restore_schema_version},
                                {"source_backup", marker.source_backup},
                                {"staging_path", marker.staging_path},
                                {"state", marker.state}};
  // The three optional members are left out while unset, not written as null.
  if (marker.rollback_path) {
    doc["rollback_path"] = *marker.rollback_path;
  }
  if (marker.applying_at) {
    doc["applying_at"] = *marker.applying_at;
  }
  if (marker.completed_at) {
    doc["completed_at"] = *marker.completed_at;
  }
  return doc;
}

std::string write_restore_json(const std::string& path, const nlohmann::ordered_json& document) {
  JsonFormat format;
  format.indent = 2;
  format.sort_keys = true;
  format.newline = true;
  const std::string text = json_text(document, format);
  // A standard exception of the writer is turned into the one kind callers expect of a failed file
  // operation.
  try {
    write_json_text_atomic(path, text);
  } catch (const std::exception& e) {
    throw RestoreSystemError(e.what());
  }
  return text;
}

bool _restore_path_inside(const std::string& path, const std::string& root) {
  std::error_code ec;
  const stdfs::path real_root = stdfs::weakly_canonical(root, ec);
  if (ec) {
    return false;
  }
  const stdfs::path real = stdfs::weakly_canonical(path, ec);
  if (ec) {
    return false;
  }
  auto r = real_root.begin();
  auto p = real.begin();
  // Whole components are compared, not characters: with the root /a/b, the path /a/bc/x fails at b
  // against bc, where a text prefix test would let it through. A path shorter than the root runs
  // out first and fails too.
  for (; r != real_root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == real_root.end()) {
      return true;  // a root given with a final "/"
    }
    if (p == real.end() || *p != *r) {
      return false;
    }
  }
  return true;
}

nlohmann::ordered_json parse_restore_json_object(const std::string& text, const std::string& path) {
  nlohmann::ordered_json doc;
  try {
    // Text that the repair would change is not valid UTF-8. The throw passes the catch below,
    // which takes the parser's exceptions only.
    if (repair_utf8(text) != text) {
      throw RestoreContentError("JSON-Objekt erwartet: " + path);
    }
    doc = parse_json(text);
  } catch (const nlohmann::json::exception&) {
    throw RestoreContentError("JSON-Objekt erwartet: " + path);
  }
  if (!doc.is_object()) {
    throw RestoreContentError("JSON-Objekt erwartet: " + path);
  }
  return doc;
}

nlohmann::ordered_json _load_json_object(const std::string& path) {
  std::string reason;
  const std::optional<std::string> text = read_file_text(path, &reason, restore_json_read_cap);
  if (!text) {
    throw RestoreSystemError(path + ": " + reason);
  }
  return parse_restore_json_object(*text, path);
}

void _restore_log(std::string_view message, std::string_view level) {
  const std::string line = "[Restore] " + std::string(message);
  try {
    // Catch blocks of the restore call this, so a journal that fails must not replace the failure
    // being handled.
    journalctl_log(line, level);
  } catch (...) {
    try {
      std::cerr << line << '\n';
    } catch (...) {
      // nowhere left to tell
    }
  }
}

}  // namespace damvex
