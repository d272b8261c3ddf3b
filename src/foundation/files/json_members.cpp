/*
 * Reads single members of a JSON document with a fixed type. Each reader fetches the member
 * through member_of, tests its type and only then converts it, so a wrong type never reaches a
 * throwing get. A wrong type goes to report_json_member_type and then reads as missing. The object
 * and array readers return pointers into the document instead of copies.
 */
#include "foundation/files/json_members.hpp"

#include <cmath>

#include "foundation/logs/logs.hpp"

namespace damvex {

namespace {

using Json = nlohmann::ordered_json;

// The member, or none for a missing member, a null and a document that is no object.
const Json* member_of(const Json& document, std::string_view key) {
  if (!document.is_object()) {
    return nullptr;
  }
  const auto it = document.find(key);
  if (it == document.end() || it->is_null()) {
    return nullptr;
  }
  // Points into the caller's document, so it must not be used after that document is changed or
  // destroyed.
  return &*it;
}

}  // namespace

// Only writes the message, once to the journal and once to the verbose log. Treating the member as
// missing is left to the caller.
void report_json_member_type(std::string_view source, std::string_view key, std::string_view expected) {
  const std::string text = std::string(source) + ": Element \"" + std::string(key) + "\" hat nicht den Typ " +
                           std::string(expected) + ", gilt als fehlend";
  journalctl_log(text, "warning");
  attach_verboselog(text);
}

std::optional<std::string> json_text_of(const Json& document, std::string_view key, std::string_view source) {
  const Json* m = member_of(document, key);
  if (m == nullptr) {
    return std::nullopt;
  }
  // An empty text is still a text and comes back as "", not as missing.
  if (!m->is_string()) {
    report_json_member_type(source, key, "Text");
    return std::nullopt;
  }
  return m->get<std::string>();
}

std::optional<double> json_number_of(const Json& document, std::string_view key, std::string_view source) {
  const Json* m = member_of(document, key);
  if (m == nullptr) {
    return std::nullopt;
  }
  // JSON true and false are no numbers for this test, so true is not read as 1.
  if (!m->is_number()) {
    report_json_member_type(source, key, "Zahl");
    return std::nullopt;
  }
  // Integers beyond 2^53 may be rounded, since a double can't hold them all.
  return m->get<double>();
}

std::optional<std::int64_t> json_whole_of(const Json& document, std::string_view key, std::string_view source) {
  const Json* m = member_of(document, key);
  if (m == nullptr) {
    return std::nullopt;
  }
  // Must come before the integer test, which is also true for unsigned values; a value above
  // INT64_MAX would otherwise be converted there without a range check.
  if (m->is_number_unsigned()) {
    const std::uint64_t v = m->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(v);
    }
  } else if (m->is_number_integer()) {
    return m->get<std::int64_t>();
  } else if (m->is_number_float()) {
    // Doubles from -2^63 up to, not including, 2^63 convert exactly.
    const double d = m->get<double>();
    // 3.0 gives 3, while 3.5 and 1e19 fall through to the report. The upper bound is exclusive
    // because INT64_MAX itself has no exact double.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  // Reached by values of another type as well as by numbers with a fraction or out of range.
  report_json_member_type(source, key, "ganze Zahl");
  return std::nullopt;
}

std::optional<bool> json_flag_of(const Json& document, std::string_view key, std::string_view source) {
  const Json* m = member_of(document, key);
  if (m == nullptr) {
    return std::nullopt;
  }
  if (!m->is_boolean()) {
    report_json_member_type(source, key, "Ja/Nein");
    return std::nullopt;
  }
  return m->get<bool>();
}

const Json* json_object_of(const Json& document, std::string_view key, std::string_view source) {
  const Json* m = member_of(document, key);
  // A missing member skips the report and returns as a null pointer below.
  if (m != nullptr && !m->is_object()) {
    report_json_member_type(source, key, "Objekt");
    return nullptr;
  }
  return m;
}

const Json* json_array_of(const Json& document, std::string_view key, std::string_view source) {
  const Json* m = member_of(document, key);
  if (m != nullptr && !m->is_array()) {
    report_json_member_type(source, key, "Liste");
    return nullptr;
  }
  return m;
}

}  // namespace damvex
