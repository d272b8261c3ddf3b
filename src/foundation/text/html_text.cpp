#include "foundation/text/html_text.hpp"

#include <algorithm>
#include <optional>

#include "foundation/text/html_entities.hpp"
#include "foundation/text/text.hpp"

namespace damvex {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : repair_utf8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Windows-1252 for the C1 range, as browsers read "&#128;"; the five places that code page
// leaves empty keep their control character.
constexpr char32_t windows_1252_c1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string numeric_reference(std::uint64_t value) {
  if (value == 0) {
    return encode_utf8(U'\uFFFD');
  }
  if (value >= 0x80 && value <= 0x9F) {
    return encode_utf8(windows_1252_c1[value - 0x80]);
  }
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return encode_utf8(U'\uFFFD');
  }
  const bool control = (value >= 0x01 && value <= 0x08) || value == 0x0B || (value >= 0x0E && value <= 0x1F) ||
                       value == 0x7F;
  const bool noncharacter = (value >= 0xFDD0 && value <= 0xFDEF) || (value & 0xFFFE) == 0xFFFE;
  if (control || noncharacter) {
    return "";
  }
  return encode_utf8(static_cast<char32_t>(value));
}

std::optional<std::string_view> named_reference(std::string_view name) {
  const auto table = html5_named_references();
  const auto hit = std::lower_bound(table.begin(), table.end(), name,
                                    [](const HtmlEntity& e, std::string_view n) { return e.name < n; });
  if (hit != table.end() && hit->name == name) {
    return hit->text;
  }
  return std::nullopt;
}

int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Past the digits of a numeric reference from s[j] on: the "x" or "X" of a hexadecimal one, when
// there, is at s[j].
struct NumberDigits {
  bool hex;
  std::size_t first;
  std::size_t end;
};
NumberDigits number_digits(std::string_view s, std::size_t j) {
  const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
  const std::size_t first = hex ? j + 1 : j;
  std::size_t end = first;
  while (end < s.size() && (hex ? is_hex_digit(s[end]) : (s[end] >= '0' && s[end] <= '9'))) {
    ++end;
  }
  return {hex, first, end};
}

// Characters that end a reference name.
bool ends_name(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';';
}

// Decodes the reference that starts at s[i] == '&'; sets `i` past what it took. nullopt leaves
// the "&" as text.
std::optional<std::string> reference_at(std::string_view s, std::size_t& i) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    const NumberDigits digits = number_digits(s, j + 1);
    if (digits.end == digits.first) {
      return std::nullopt;
    }
    // Saturated: anything beyond U+10FFFF decodes the same.
    std::uint64_t value = 0;
    for (j = digits.first; j < digits.end; ++j) {
      value = std::min<std::uint64_t>(value * (digits.hex ? 16 : 10) + static_cast<unsigned>(hex_value(s[j])),
                                      0x110000);
    }
    if (j < s.size() && s[j] == ';') {
      ++j;
    }
    i = j;
    return numeric_reference(value);
  }
  // A name of up to 32 characters, then an optional ";".
  std::size_t characters = 0;
  while (j < s.size() && !ends_name(s[j])) {
    if ((static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
      if (characters == 32) {
        break;
      }
      ++characters;
    }
    ++j;
  }
  if (characters == 0) {
    return std::nullopt;
  }
  if (j < s.size() && s[j] == ';') {
    ++j;
  }
  const std::string_view name = s.substr(i + 1, j - i - 1);
  i = j;
  if (auto text = named_reference(name)) {
    return std::string(*text);
  }
  // The longest legacy name at the start, the rest as written. Names are ASCII, so byte prefixes
  // are enough.
  for (std::size_t length = name.size() - 1; length >= 2; --length) {
    if (auto text = named_reference(name.substr(0, length))) {
      return std::string(*text) + std::string(name.substr(length));
    }
  }
  return "&" + std::string(name);
}

// The length of the character reference that starts at s[i] == '&', ";" included; 0 when none
// does: a name of the list or a decimal or hexadecimal number of a code point, each with its ";".
std::size_t reference_length(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    const NumberDigits digits = number_digits(s, j + 1);
    const std::size_t count = digits.end - digits.first;
    const bool number = count > 0 && count <= 8 && digits.end < s.size() && s[digits.end] == ';';
    return number ? digits.end + 1 - i : 0;
  }
  const std::size_t semicolon = s.find(';', j);
  if (semicolon == std::string_view::npos || semicolon == j || semicolon - j > 32) {
    return 0;
  }
  return named_reference(s.substr(j, semicolon + 1 - j)) ? semicolon + 1 - i : 0;
}

}  // namespace

std::string escape_html_text(std::string_view text) {
  const std::string valid = repair_utf8(text);
  const std::string_view s = valid;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '&') {
      if (const std::size_t length = reference_length(s, i); length > 0) {
        out += s.substr(i, length);
        i += length - 1;
      } else {
        out += "&amp;";
      }
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += "&#x27;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string html_unescape(std::string_view text) {
  const std::string valid = repair_utf8(text);
  const std::string_view s = valid;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    if (auto decoded = reference_at(s, i)) {
      out += *decoded;
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace damvex
