#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace damvex::testing {

// One member of a forged archive: what libzip would refuse to write (a name with a NUL or "..",
// a wrong declared size or CRC, any type bits) is written as given.
struct ForgedMember {
  std::string name;
  std::string content;
  bool deflate = false;
  std::uint32_t mode = 0100644;                  // upper 16 bits of the external attributes
  std::optional<std::uint32_t> declared_size;    // else the content's size
  std::optional<std::uint32_t> crc;              // else the content's CRC
  bool utf8_name = true;                         // general-purpose flag bit 11
  bool content_deflated = false;                 // `content` is the deflated data, with `crc` and
                                                 // `declared_size` given
};

// Raw deflate (no zlib header), as a zip member holds it.
std::string deflate_raw(const std::string& data);
// The CRC-32 of the zip format.
std::uint32_t crc_of(const std::string& data);

// The archive's bytes: local headers, data, central directory and its end record (no ZIP64).
std::string forge_zip(const std::vector<ForgedMember>& members);
// A member of `size` zero bytes, deflated in pieces, so that a bomb costs the test little memory;
// it declares `declared_size`.
ForgedMember forged_zero_bomb(const std::string& name, std::uint64_t size, std::uint32_t declared_size);

}  // namespace damvex::testing
