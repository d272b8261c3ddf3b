#pragma once

#include <cstdint>
#include <span>

namespace damvex {

// Cryptographically strong random bytes, for secrets (the plugs' new PINs). Safe for concurrent
// callers.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out`; false when the source could not deliver, and `out` is then not to be used.
  virtual bool fill(std::span<std::uint8_t> out) = 0;
};

}  // namespace damvex
