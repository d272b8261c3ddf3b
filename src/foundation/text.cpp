/*
 * Repairs, trims, measures and folds UTF-8 text by looking at its bytes. Folding builds on the
 * repair, because utf8proc refuses invalid input and the result would then be empty.
 */
#include "foundation/text.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <utility>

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
  // Bounds for the second byte only. E0 and F0 raise the lower one against overlong forms, ED
  // lowers the upper one against surrogates, F4 against code points above U+10FFFF: ED A0 80 would
  // be U+D800 and is refused.
  unsigned char lo = 0x80, hi = 0xBF;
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
  // Must come before the following bytes are read; a sequence cut off at the end of the text is
  // invalid.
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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = valid_sequence_length(bytes, i);
    if (len == 0) {
      // Skips one byte only, so that a valid character after a broken start survives: C3 41 loses
      // C3 and keeps "A".
      ++i;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

std::string trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // Continuation bytes have the form 10xxxxxx and are not counted, so "ä" (C3 A4) counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++n;
    }
  }
  return n;
}

namespace {

const std::pair<std::string_view, std::string_view> _GERMAN_MAP[] = {
    {"\xc3\xa4", "ae"}, {"\xc3\x84", "Ae"}, {"\xc3\xb6", "oe"}, {"\xc3\x96", "Oe"},
    {"\xc3\xbc", "ue"}, {"\xc3\x9c", "Ue"}, {"\xc3\x9f", "ss"},
};

}  // namespace

std::string clear_sonderzeichen(std::string_view text) {
  std::string folded = repair_utf8(text);
  // Has to precede the decomposition, which would split "ä" into "a" and a mark and leave "a"
  // instead of "ae".
  for (const auto& [from, to] : _GERMAN_MAP) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
      const std::size_t hit = folded.find(from, pos);
      if (hit == std::string::npos) {
        out.append(folded, pos, std::string::npos);
        break;
      }
      out.append(folded, pos, hit - pos);
      out.append(to);
      pos = hit + from.size();
    }
    folded = std::move(out);
  }
  utf8proc_uint8_t* decomposed = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(folded.data()), static_cast<utf8proc_ssize_t>(folded.size()),
                   &decomposed, static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE));
  std::string ascii;
  if (n >= 0 && decomposed != nullptr) {
    for (utf8proc_ssize_t i = 0; i < n; ++i) {
      // Every byte of a multi-byte sequence is 0x80 or above, so this test drops whole characters
      // and never leaves part of one.
      if (decomposed[i] < 0x80) {
        ascii += static_cast<char>(decomposed[i]);
      }
    }
  }
  // utf8proc allocates the buffer and leaves it to the caller; after an error the pointer may be
  // null, which free accepts.
  std::free(decomposed);
  return ascii;
}

}  // namespace damvex
