/*
 * Handles the files that pass between the web front end and the program, and turns the JSON values
 * in them into text. Pending action files are found by pattern and deleted one by one. A file to
 * be read is checked by name first, then opened, then checked again through its descriptor before
 * its bytes are returned. The JSON helpers work on documents that are already parsed and return an
 * empty text or false instead of throwing for a missing member.
 */
#include "foundation/files/front_end_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"

namespace damvex {

std::string action_dateimuster() { return root_path("/var/www/html/action_*.json"); }

int clear_pending_action_files(std::string_view reason) {
  int deleted = 0;
  for (const std::string& file : list_files(action_dateimuster())) {
    struct stat st {};
    // rm -f also succeeds for a name that is gone, so without this test a vanished file would be
    // counted as deleted.
    if (::lstat(file.c_str(), &st) != 0) {
      continue;  // picked up by the dispatcher meanwhile
    }
    const CommandResult r = run_cmd({"rm", "-f", "--", file});
    if (r.rc != 0) {
      attach_verboselog("[Action]: Tumkbspr fehlgeschlagen datei=" + log_text(file) + ": " + log_text(r.err));
      continue;
    }
    ++deleted;
  }
  // A run that deletes nothing writes no summary line.
  if (deleted > 0) {
    attach_verboselog("[Action]: " + std::to_string(deleted) +
                      " Action-Datei(en) geloescht grund=" + std::string(reason));
  }
  return deleted;
}

// Emptiness depends on the JSON type, not on the look of the value: the number 0 gives "", but the
// text "0" stays "0". The number 7 gives "7" and an empty array gives "".
std::string json_text_form(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::string:
      return value.get<std::string>();
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
      return value == 0 ? std::string() : value.dump();
    case nlohmann::ordered_json::value_t::number_float:
      // Negative zero equals 0.0 and so is empty too.
      return value.get<double>() == 0.0 ? std::string() : float_text(value.get<double>());
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>() ? "true" : "";
    case nlohmann::ordered_json::value_t::object:
    case nlohmann::ordered_json::value_t::array:
      return value.empty() ? std::string() : compact_json(value);
    default:
      return "";
  }
}

std::string json_member_text_form(const nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) {
    return "";
  }
  const auto it = object.find(key);
  return it == object.end() ? std::string() : json_text_form(*it);
}

bool json_member_exactly_true(const nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) {
    return false;
  }
  const auto it = object.find(key);
  // The type is tested before get, which throws for a value that is no boolean.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> read_front_end_file(const std::string& path, std::string& reason, std::size_t max_bytes) {
  // The web server's user can put a link to a root-only file, or a FIFO, at the name; the root
  // service must neither show such a file's bytes nor hang on it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    reason = std::strerror(errno);
    return std::nullopt;
  }
  // lstat describes the link itself, so this test works; stat would report the link's target.
  if (S_ISLNK(st.st_mode)) {
    reason = "symbolischer Link";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = not_regular_file_reason;
    return std::nullopt;
  }
  const UniqueFd fd = open_regular_without_link(path, reason);
  if (!fd) {
    return std::nullopt;
  }
  // The name may lead to another file since the lstat, so `st` is filled again from the open
  // descriptor. The size tested below is then that of the file being read.
  if (::fstat(fd.get(), &st) != 0) {
    reason = std::strerror(errno);
    return std::nullopt;
  }
  // A file of exactly `max_bytes` is still accepted; one byte more is refused.
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    reason = too_large_reason;
    return std::nullopt;
  }
  // The limit is passed on as well, because the file can grow after the fstat.
  std::optional<std::string> text = read_all(fd.get(), reason, max_bytes);
  if (!text) {
    return std::nullopt;
  }
  // The JSON reader would drop the invalid bytes and read what is left as if it were meant.
  if (repair_utf8(*text) != *text) {
    reason = "kein gueltiges UTF-8";
    return std::nullopt;
  }
  return text;
}

std::string dateiname_schaltzeit_js() { return root_path("/var/www/html/schaltzeit.js"); }

}  // namespace damvex
