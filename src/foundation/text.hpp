#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace damvex {

// Drops every byte that is not part of a valid UTF-8 sequence: one rule for command output, file
// reads and writers.
std::string repair_utf8(std::string_view bytes);
// Leading and trailing white space removed.
std::string trim(std::string_view text);
// Number of code points of valid UTF-8.
std::size_t utf8_length(std::string_view text);

// Folds a text to ASCII for the ASCII-only logs: umlauts and ß by `_GERMAN_MAP`, then the
// compatibility decomposition (NFKD) so accented letters keep their base letter, then every
// character outside ASCII is dropped ("½" gives "12", "€" disappears).
std::string clear_sonderzeichen(std::string_view text);

}  // namespace damvex
