/*
 * Fills a buffer with libcrypto's random bytes; sizes above `INT_MAX` return false, as
 * `RAND_bytes` takes an int.
 */
#include "platform/linux/linux_random_source.hpp"

#include <openssl/rand.h>

#include <climits>

namespace damvex {

bool LinuxRandomSource::fill(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace damvex
