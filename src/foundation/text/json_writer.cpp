/*
 * Writes JSON documents as text and reads JSON text back behind a depth check. For writing, a
 * Writer made for one call settles its separators, then walks the document recursively and appends
 * to one output string; containers call back into `write` for their children, and keys and string
 * values go through `write_string`. Reading keeps a fixed order: repair the UTF-8, scan the
 * nesting, then let nlohmann parse the repaired text.
 */
#include "foundation/text/json_writer.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"

namespace damvex {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_u_escape(std::string& out, char32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += hex_digits[(unit >> shift) & 0xF];
  }
}

void write_string(std::string& out, std::string_view raw, bool ensure_ascii) {
  out += '"';
  // Works on code points, not bytes, since the surrogate arithmetic below needs the whole
  // character.
  for (char32_t c : decode_utf8(raw)) {
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          append_u_escape(out, c);
        } else if (ensure_ascii && c >= 0x7F) {
          if (c >= 0x10000) {
            const char32_t v = c - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
          } else {
            append_u_escape(out, c);
          }
        } else {
          out += encode_utf8(c);
        }
    }
  }
  out += '"';
}

// Serves a single document: `text` moves the output away at its end, and the format is held by
// reference, so it must outlive the Writer.
class Writer {
 public:
  explicit Writer(const JsonFormat& format) : format_(format) {
    if (format.separators) {
      item_ = format.separators->item;
      key_ = format.separators->key;
    } else if (format.indent) {
      item_ = ",";
      key_ = ": ";
    } else {
      item_ = ",";
      key_ = ":";
    }
  }

  std::string text(const nlohmann::ordered_json& document) {
    write(document, 0);
    if (format_.newline) {
      out_ += '\n';
    }
    return std::move(out_);
  }

 private:
  // Before the first and between the members of a container, and before its closing bracket.
  void line_break(int level) {
    // An indent of 0 still breaks the lines, only without blanks, and a negative one counts as 0.
    // Indent 4 at level 2 gives 8 blanks.
    if (format_.indent) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(std::max(*format_.indent, 0) * level), ' ');
    }
  }

  void write(const nlohmann::ordered_json& value, int level) {
    using Type = nlohmann::ordered_json::value_t;
    switch (value.type()) {
      case Type::null:
      case Type::discarded:
      case Type::binary:  // never built by the program; null keeps the file readable
        out_ += "null";
        break;
      case Type::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        break;
      case Type::number_integer:
        out_ += std::to_string(value.get<std::int64_t>());
        break;
      case Type::number_unsigned:
        // Kept apart from the signed case, because a value above the signed 64-bit maximum would
        // come out negative there.
        out_ += std::to_string(value.get<std::uint64_t>());
        break;
      case Type::number_float: {
        const double d = value.get<double>();
        // `float_text` would give "nan" or "inf" here, which JSON does not know.
        out_ += std::isfinite(d) ? float_text(d) : "null";
        break;
      }
      case Type::string:
        write_string(out_, value.get_ref<const std::string&>(), format_.ensure_ascii);
        break;
      case Type::array:
        write_array(value, level);
        break;
      case Type::object:
        write_object(value, level);
        break;
    }
  }

  void write_array(const nlohmann::ordered_json& array, int level) {
    // Without this early return an indented empty array would get line breaks between its
    // brackets.
    if (array.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& element : array) {
      if (!first) {
        out_ += item_;
      }
      first = false;
      line_break(level + 1);
      write(element, level + 1);
    }
    // The closing bracket stands at the container's own level, one less than its elements.
    line_break(level);
    out_ += ']';
  }

  void write_object(const nlohmann::ordered_json& object, int level) {
    if (object.empty()) {
      out_ += "{}";
      return;
    }
    // Pointers let the members be sorted without copying values or touching the document, which
    // must stay unchanged until the loop below ends.
    std::vector<std::pair<const std::string*, const nlohmann::ordered_json*>> members;
    for (auto it = object.begin(); it != object.end(); ++it) {
      members.emplace_back(&it.key(), &it.value());
    }
    if (format_.sort_keys) {
      // Byte order of UTF-8 is code-point order.
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first) {
        out_ += item_;
      }
      first = false;
      line_break(level + 1);
      write_string(out_, *key, format_.ensure_ascii);
      out_ += key_;
      write(*member, level + 1);
    }
    line_break(level);
    out_ += '}';
  }

  const JsonFormat& format_;
  std::string item_;
  std::string key_;
  std::string out_;
};

}  // namespace

std::string json_text(const nlohmann::ordered_json& document, const JsonFormat& format) {
  return Writer(format).text(document);
}

std::string compact_json(const nlohmann::ordered_json& value) { return json_text(value, {.indent = std::nullopt}); }

namespace {

// Refuses a text nested deeper than `json_depth_limit` before a value is built: the copies, the
// comparisons and the writer recurse over a document's levels, and a file of a few hundred
// kilobytes could otherwise hold enough of them to overflow the stack.
void check_json_depth(std::string_view text) {
  // Counts both kinds of bracket together and does not check that they match; the parser does that
  // afterwards.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that the quote in "a\"[" does not end the string and the
        // bracket after it is not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With the limit at 64, the 64th open bracket passes and the 65th throws, reporting its
      // position counted from one.
      if (++depth > json_depth_limit) {
        throw nlohmann::ordered_json::parse_error::create(
            101, i + 1, "syntax error: nested deeper than " + std::to_string(json_depth_limit) + " levels", nullptr);
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for a depth above zero keeps a surplus closing bracket from wrapping the unsigned
      // counter to a huge value.
      --depth;
    }
  }
}

}  // namespace

nlohmann::ordered_json parse_json(std::string_view text) {
  // The depth scan and the parser must see the same bytes, so both get the repaired copy.
  const std::string repaired = repair_utf8(text);
  check_json_depth(repaired);
  return nlohmann::ordered_json::parse(repaired);
}

std::string text_member(const nlohmann::ordered_json& object, const char* key) {
  // `find` also gives `end()` when the value is no object, so such a value yields the empty string
  // too.
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace damvex
