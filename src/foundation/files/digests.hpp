#pragma once

#include <string>
#include <string_view>

// Digests of downloaded and stored bytes (libcrypto).

namespace damvex {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// Whether two digest texts are equal, in a time that does not depend on where they differ.
bool digests_equal(std::string_view a, std::string_view b);

}  // namespace damvex
