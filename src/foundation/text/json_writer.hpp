#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace damvex {

// The item separator (between members and elements) and the key separator.
struct JsonSeparators {
  std::string item;
  std::string key;
};

// The layout of a written JSON document. The defaults are those of `_atomic_write_json`.
struct JsonFormat {
  // Blanks per level, each member and element on its own line, separators "," and ": ".
  // Unset: compact, separators "," and ":".
  std::optional<int> indent = 4;
  // Keys in code-point order at every level; otherwise in the document's own order.
  bool sort_keys = false;
  // One "\n" after the document.
  bool newline = false;
  // Every character outside ASCII, and DEL, as \uXXXX (surrogate pairs beyond the BMP);
  // otherwise written as UTF-8.
  bool ensure_ascii = false;
  // Replaces the separators that the indent chooses.
  std::optional<JsonSeparators> separators;
};

// The one JSON writer. Empty containers are "{}" and "[]"; integers stay integers and decimals
// use `float_text` (3.0 stays "3.0"), NaN and infinities are written as null so that the front
// end can read the file; strings escape `"`, `\`, \b \f \n \r \t and other controls as \u00XX
// (lower-case hex), "/" stays. Invalid UTF-8 is repaired, never thrown. A `nlohmann::json`
// converts on the call and comes out with sorted keys.
std::string json_text(const nlohmann::ordered_json& document, const JsonFormat& format = {});
// `json_text` without indent: one line, separators "," and ":".
std::string compact_json(const nlohmann::ordered_json& value);

// The deepest nesting of arrays and objects together that `parse_json` reads.
inline constexpr std::size_t json_depth_limit = 64;

// Reads a JSON text keeping the key order and integers apart from decimals (after repairing
// invalid UTF-8). Throws `nlohmann::json::parse_error` for a text that is no JSON or that nests
// arrays and objects deeper than `json_depth_limit`; it refuses such a text before it builds a
// value. Every JSON text the program reads goes through here.
nlohmann::ordered_json parse_json(std::string_view text);

// The member `key` of an object when it is a string; empty when it is missing or no string.
std::string text_member(const nlohmann::ordered_json& object, const char* key);

}  // namespace damvex
