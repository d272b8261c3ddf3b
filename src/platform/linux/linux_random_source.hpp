#pragma once

#include "platform/random_source.hpp"

namespace damvex {

// libcrypto's `RAND_bytes`: the kernel-seeded generator of OpenSSL.
class LinuxRandomSource final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override;
};

}  // namespace damvex
