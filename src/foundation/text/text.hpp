#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace damvex {

// Every function here takes UTF-8 and gives valid UTF-8: invalid bytes are dropped first.

// Drops every byte that is not part of a valid UTF-8 sequence: one rule for command output, file
// reads and writers.
std::string repair_utf8(std::string_view bytes);
// The code points of a text (invalid bytes dropped) and back.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view code_points);
std::string encode_utf8(char32_t code_point);

// Number of code points.
std::size_t utf8_length(std::string_view text);
// The first or the last `count` code points; never splits a sequence.
std::string utf8_prefix(std::string_view text, std::size_t count);
std::string utf8_suffix(std::string_view text, std::size_t count);
// Filled up to `width` code points on the right (left-aligned text) or on the left; a longer text
// is not cut.
std::string pad_right(std::string_view text, std::size_t width, char fill = ' ');
std::string pad_left(std::string_view text, std::size_t width, char fill = ' ');

// White space: the characters of bidirectional class WS, B or S or of category Zs, that is
// ASCII blank and \t \n \v \f \r, U+001C..U+001F, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000 (not the zero-width space U+200B).
bool is_white_space(char32_t c);
// Leading and trailing white space (`is_white_space`) removed.
std::string trim(std::string_view text);

// The pieces of a text between separators: a final separator ends the last piece and opens no new
// one, so "a\0b\0" gives "a" and "b".
std::vector<std::string> split_at(std::string_view text, char separator);
// The lines of a text split at LF, as a line reader gives them: a final LF ends the last line and
// opens no new one.
std::vector<std::string> split_lines(std::string_view text);
// The words of a text between runs of white space (`is_white_space`).
std::vector<std::string> split_at_white_space(std::string_view text);

// Letter: general category Lu, Ll, Lt, Lm or Lo. Upper and lower case as the Unicode case
// mappings tell.
bool is_letter(char32_t c);
bool is_upper_case(char32_t c);
bool is_lower_case(char32_t c);
// Case mapping per code point, with the full mappings where one character becomes several
// ("ß" gives "SS", "ﬁ" gives "FI", "İ" lowered gives "i̇"). No context rules (final sigma).
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
// Only A-Z mapped, every other byte kept: for tool outputs and identifiers, which are matched
// byte by byte.
std::string to_lower_ascii(std::string_view text);

// ASCII tests of one byte, for tool outputs and file fields that are read byte by byte: the
// digits 0-9; the hex digits 0-9, a-f and A-F; a blank (space or tab). `all_digits`: a text that
// is not empty and holds only the digits 0-9.
bool is_digit(char c);
bool is_hex_digit(char c);
bool is_blank(char c);
bool all_digits(std::string_view text);

// Whether `part` occurs in the text (an empty part always does).
bool contains(std::string_view text, std::string_view part);

// "True" or "False", as the log lines write a flag.
std::string bool_text(bool value);

// The pieces with the separator between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// The text between two double quotes, as log lines show names.
std::string quoted_text(std::string_view text);

// Unicode compatibility decomposition (NFKD).
std::string nfkd(std::string_view text);
// Unicode full case folding without normalisation ("Maß" and "MASS" both give "mass"), for names
// that must not collide on a file system or a reader that ignores case.
std::string case_fold(std::string_view text);

// Folds a text to ASCII for the ASCII-only logs: umlauts and ß by `_GERMAN_MAP`, then the
// compatibility decomposition (NFKD) so accented letters keep their base letter, then every
// character outside ASCII is dropped ("½" gives "12", "€" disappears).
std::string clear_sonderzeichen(std::string_view text);

// Code points of an outside text that a log line takes at most.
inline constexpr std::size_t log_text_max_laenge = 200;
// A text from outside the program (a file, a web command, a peer, a tool) as a log line takes it:
// CR, LF, TAB and the other C0 controls and DEL written as "\r", "\n", "\t" and "\xHH", so that
// the text can neither start a forged line nor hide in a terminal, and cut after
// `max_code_points` code points with "..." (invalid UTF-8 dropped first).
std::string log_text(std::string_view outside, std::size_t max_code_points = log_text_max_laenge);

// A status line of the boot log, the journal and the console: the label padded with blanks to
// `width` code points (a longer label is not cut), then the value.
std::string formatiere_statuszeile(std::string_view label, std::string_view value, std::size_t width = 36);

// The German plural ending of messages: "n" unless the count is 1.
template <typename Count>
  requires std::integral<Count> || std::floating_point<Count>
constexpr std::string_view plural_s(Count count) {
  return count == 1 ? "" : "n";
}

// The platform's wall clock in UTC as "YYYY-MM-DDTHH:MM:SSZ", the fraction of the second dropped.
std::string _utc_now_iso_z();

}  // namespace damvex
