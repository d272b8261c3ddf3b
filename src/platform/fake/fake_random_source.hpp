#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/random_source.hpp"

namespace damvex {

// Bytes the test scripts, in their order; then a fixed sequence (0, 1, 2, ... 255, 0, ...), so
// that two runs draw the same. `fail_next(n)` makes the next `n` fills fail.
class FakeRandomSource final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override;
  void script(const std::vector<std::uint8_t>& bytes);
  // Scripts big-endian 16-bit values, the form in which a PIN is drawn.
  void script_u16(const std::vector<std::uint16_t>& values);
  void fail_next(int n = 1);
  // Fills asked for so far, failed ones included.
  int fills() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::uint8_t> scripted_;
  int failures_ = 0;
  int fills_ = 0;
  std::uint8_t next_ = 0;
};

}  // namespace damvex
