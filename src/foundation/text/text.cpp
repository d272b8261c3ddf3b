/*
 * Walks UTF-8 text one code point at a time and builds repair, counting, cutting, padding,
 * splitting, case mapping and log escaping on that walk. `for_each_code_point` asks
 * `valid_sequence_length` how far the next sequence reaches, decodes it with `decode_at` and hands
 * a callback the code point with its byte offset and length. Functions that cut by offset or pass
 * text to utf8proc run `repair_utf8` first, so that their offsets and input refer to valid bytes.
 * The ASCII helpers, `join` and `split_at` work on plain bytes and repair nothing. No state is
 * kept between calls.
 */
#include "foundation/text/text.hpp"

#include <date/date.h>
#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "foundation/text/full_case_mappings.hpp"
#include "platform/platform.hpp"

namespace damvex {

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 (overlong forms, surrogates and code
// points above U+10FFFF are invalid).
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t len;
  // `lo` and `hi` bound the second byte only, where a few lead bytes allow less than 80..BF. E0
  // needs A0 or more, as E0 9F BF would be U+07FF, which fits two bytes; ED stops at 9F, as ED A0
  // 80 would be the surrogate U+D800. F0 90 starts at U+10000 and F4 8F ends at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 fall through to the invalid case: they could only encode values below 0x80, which
  // take one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read, since a sequence cut off at the end of the
  // text would be read past its end.
  if (i + len > s.size()) {
    return 0;
  }
  if (byte(i + 1) < lo || byte(i + 1) > hi) {
    return 0;
  }
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
      return 0;
    }
  }
  return len;
}

// Checks nothing itself: `len` must be the non-zero result of `valid_sequence_length` at the same
// offset. The two bytes C3 9F give (0x03 << 6) | 0x1F = 0xDF, "ß".
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  // The step through `unsigned char` keeps a byte from 0x80 up from being sign-extended where
  // `char` is signed.
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Calls `each(code point, offset, length)` for every valid sequence, skipping invalid bytes.
template <typename Each>
void for_each_code_point(std::string_view s, Each each) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = valid_sequence_length(s, i);
    if (len == 0) {
      // Only one byte is skipped, so a valid sequence right behind a broken lead byte is still
      // found: E2 41 loses E2 and keeps "A".
      ++i;
      continue;
    }
    each(decode_at(s, i, len), i, len);
    i += len;
  }
}

// Expects a code point that `is_encodable` accepts and does not test it. U+20AC takes the
// three-byte branch: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C, that is E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_encodable(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_code_point(bytes, [&](char32_t, std::size_t at, std::size_t len) { out.append(bytes.substr(at, len)); });
  return out;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) { out += c; });
  return out;
}

// Surrogates and values above U+10FFFF are left out without a sign, so the result can hold fewer
// code points than the input, or be empty.
std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  for (char32_t c : code_points) {
    if (is_encodable(c)) {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string encode_utf8(char32_t code_point) { return encode_utf8(std::u32string_view(&code_point, 1)); }

// Counts code points, not visible characters: a letter followed by a combining accent counts as
// two.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for_each_code_point(text, [&](char32_t, std::size_t, std::size_t) { ++n; });
  return n;
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t taken = 0;
  for_each_code_point(text, [&](char32_t, std::size_t at, std::size_t len) {
    if (taken < count) {
      out.append(text.substr(at, len));
      ++taken;
    }
  });
  return out;
}

std::string utf8_suffix(std::string_view text, std::size_t count) {
  const std::string valid = repair_utf8(text);
  std::vector<std::size_t> starts;
  for_each_code_point(valid, [&](char32_t, std::size_t at, std::size_t) { starts.push_back(at); });
  return starts.size() <= count ? valid : valid.substr(starts[starts.size() - count]);
}

// The width is met in code points, not bytes: "Füllstand" has 10 bytes but 9 code points, so a
// width of 12 adds three fills. `fill` is one byte and has to be ASCII to count as a code point.
std::string pad_right(std::string_view text, std::size_t width, char fill) {
  std::string out = repair_utf8(text);
  const std::size_t length = utf8_length(out);
  if (length < width) {
    out.append(width - length, fill);
  }
  return out;
}

std::string pad_left(std::string_view text, std::size_t width, char fill) {
  std::string valid = repair_utf8(text);
  const std::size_t length = utf8_length(valid);
  return length < width ? std::string(width - length, fill) + valid : valid;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view text) {
  const std::string valid = repair_utf8(text);
  // Start values that cross over: with no visible character `begin` never falls below `end` and
  // the result is empty. For "  a b " the "a" sets `begin` to 2 and the "b" moves `end` to 5,
  // which keeps "a b" with its inner blank.
  std::size_t begin = valid.size(), end = 0;
  for_each_code_point(valid, [&](char32_t c, std::size_t at, std::size_t len) {
    if (!is_white_space(c)) {
      begin = std::min(begin, at);
      end = at + len;
    }
  });
  return begin < end ? valid.substr(begin, end - begin) : std::string();
}

std::vector<std::string> split_at_white_space(std::string_view text) {
  const std::string valid = repair_utf8(text);
  std::vector<std::string> words;
  // `npos` means that no word is open, so a run of several white-space characters closes one word
  // and adds no empty ones.
  std::size_t begin = std::string::npos;
  for_each_code_point(valid, [&](char32_t c, std::size_t at, std::size_t) {
    if (is_white_space(c)) {
      if (begin != std::string::npos) {
        words.push_back(valid.substr(begin, at - begin));
        begin = std::string::npos;
      }
    } else if (begin == std::string::npos) {
      begin = at;
    }
  });
  // A word that reaches the end of the text has no white space behind it to close it.
  if (begin != std::string::npos) {
    words.push_back(valid.substr(begin));
  }
  return words;
}

bool is_letter(char32_t c) {
  if (!is_encodable(c)) {
    return false;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool is_upper_case(char32_t c) { return is_encodable(c) && utf8proc_isupper(static_cast<utf8proc_int32_t>(c)) != 0; }

bool is_lower_case(char32_t c) { return is_encodable(c) && utf8proc_islower(static_cast<utf8proc_int32_t>(c)) != 0; }

namespace {

// Looks each code point up in the table of full mappings first and falls back to utf8proc's
// one-to-one mapping. The reserved size is only a first estimate, as a mapping can change the byte
// length.
std::string map_case(std::string_view text, std::span<const FullCaseMapping> full,
                     utf8proc_int32_t (*simple)(utf8proc_int32_t)) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
    // The binary search needs the table in ascending order of `code_point`; an entry out of order
    // could be missed and the simple mapping used instead.
    const auto hit = std::lower_bound(full.begin(), full.end(), c,
                                      [](const FullCaseMapping& m, char32_t v) { return m.code_point < v; });
    if (hit != full.end() && hit->code_point == c) {
      for (char32_t m : hit->mapped) {
        // Zero marks an unused slot of `mapped` and must not be written as a NUL byte.
        if (m != 0) {
          append_utf8(out, m);
        }
      }
      // Leaves only the callback; the walk goes on with the next code point.
      return;
    }
    append_utf8(out, static_cast<char32_t>(simple(static_cast<utf8proc_int32_t>(c))));
  });
  return out;
}

}  // namespace

std::string to_upper(std::string_view text) { return map_case(text, full_upper_case_mappings(), utf8proc_toupper); }

std::string to_lower(std::string_view text) { return map_case(text, full_lower_case_mappings(), utf8proc_tolower); }

// Empty pieces keep their place: "a", "" and "b" joined with "," give "a,,b".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += parts[i];
  }
  return out;
}

std::string quoted_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Bytes of multi-byte sequences lie outside A-Z, so they pass unchanged, and the result does not
// depend on the locale.
std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool all_digits(std::string_view text) {
  // The test for empty is needed because `all_of` is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c); });
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string bool_text(bool value) { return value ? "True" : "False"; }

std::string nfkd(std::string_view text) {
  // utf8proc reports an error for invalid UTF-8, so the text is repaired before the call.
  const std::string valid = repair_utf8(text);
  utf8proc_uint8_t* decomposed = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                          static_cast<utf8proc_ssize_t>(valid.size()), &decomposed,
                                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT |
                                                                         UTF8PROC_DECOMPOSE));
  // A negative `n` is an error code; the repaired text is then returned undecomposed. The explicit
  // length keeps NUL bytes inside the text.
  std::string out = n >= 0 && decomposed != nullptr
                        ? std::string(reinterpret_cast<const char*>(decomposed), static_cast<std::size_t>(n))
                        : valid;
  // utf8proc allocates the result with malloc and leaves it to the caller; freeing a null pointer
  // does nothing.
  std::free(decomposed);
  return out;
}

// "é" as one code point and as "e" with a combining accent fold to different results. The backup
// code compares names by this result to find those that would collide.
std::string case_fold(std::string_view text) {
  const std::string valid = repair_utf8(text);
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
                   &folded, static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD));
  std::string out = n >= 0 && folded != nullptr
                        ? std::string(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(n))
                        : valid;
  std::free(folded);
  return out;
}

namespace {

// ä to ae, Ä to Ae, ö to oe, Ö to Oe, ü to ue, Ü to Ue, ß to ss.
constexpr std::pair<char32_t, std::string_view> _GERMAN_MAP[] = {
    {U'\u00E4', "ae"}, {U'\u00C4', "Ae"}, {U'\u00F6', "oe"}, {U'\u00D6', "Oe"},
    {U'\u00FC', "ue"}, {U'\u00DC', "Ue"}, {U'\u00DF', "ss"},
};

}  // namespace

std::string clear_sonderzeichen(std::string_view text) {
  std::string folded;
  // The German map has to run before the decomposition, which would split "ä" into "a" and a
  // combining mark and so end as "a" instead of "ae". "Größe" becomes "Groesse".
  for_each_code_point(text, [&](char32_t c, std::size_t at, std::size_t len) {
    const auto* hit = std::find_if(std::begin(_GERMAN_MAP), std::end(_GERMAN_MAP),
                                   [c](const auto& entry) { return entry.first == c; });
    if (hit != std::end(_GERMAN_MAP)) {
      folded += hit->second;
    } else {
      folded.append(text.substr(at, len));
    }
  });
  std::string ascii;
  for (char c : nfkd(folded)) {
    // Every byte of a multi-byte sequence is 0x80 or more, so this byte test drops whole
    // characters, combining marks included.
    if (static_cast<unsigned char>(c) < 0x80) {
      ascii += c;
    }
  }
  return ascii;
}

std::string log_text(std::string_view outside, std::size_t max_code_points) {
  const std::string valid = repair_utf8(outside);
  std::string out;
  std::size_t code_points = 0;
  for_each_code_point(valid, [&](char32_t c, std::size_t at, std::size_t len) {
    // The counter is compared before it is raised, so the dots are written once, at the first code
    // point too many. With a limit of 3, "abcde" gives "abc..." and "abc" stays whole. An escaped
    // control character counts as one, though it writes two to four characters.
    if (code_points++ == max_code_points) {
      out += "...";
    }
    if (code_points > max_code_points) {
      return;
    }
    if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
    } else {
      out.append(valid, at, len);
    }
  });
  return out;
}

std::string formatiere_statuszeile(std::string_view label, std::string_view value, std::size_t width) {
  return pad_right(label, width) + repair_utf8(value);
}

std::string _utc_now_iso_z() {
  // Without the cut to whole seconds `%S` would print the fraction too. The backup's manifest
  // length is reckoned with a placeholder of this exact width, so a change of format has to be
  // made there as well.
  return date::format("%Y-%m-%dT%H:%M:%SZ", std::chrono::floor<std::chrono::seconds>(platform().clock.wall()));
}

// Separators next to each other give an empty piece, and an empty text gives no pieces: "a,,b,"
// split at "," gives "a", "" and "b".
std::vector<std::string> split_at(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(separator, start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    pieces.emplace_back(text.substr(start, stop - start));
    // After the last piece without a separator this lies one past the text's size, which ends the
    // loop.
    start = stop + 1;
  }
  return pieces;
}

// A CR before the LF stays at the end of its line.
std::vector<std::string> split_lines(std::string_view text) { return split_at(text, '\n'); }

}  // namespace damvex
