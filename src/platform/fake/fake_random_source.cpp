/*
 * Serves predictable bytes: scripts append to one queue, and fill drains it from the front, all
 * under one mutex.
 */
#include "platform/fake/fake_random_source.hpp"

namespace damvex {

bool FakeRandomSource::fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  ++fills_;
  // A failed fill leaves the buffer and the script untouched, so the next good fill gets the bytes
  // this one would have had.
  if (failures_ > 0) {
    --failures_;
    return false;
  }
  for (std::uint8_t& byte : out) {
    if (!scripted_.empty()) {
      byte = scripted_.front();
      scripted_.pop_front();
    } else {
      // Stands still while scripted bytes last.
      byte = next_++;
    }
  }
  return true;
}

void FakeRandomSource::script(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  scripted_.insert(scripted_.end(), bytes.begin(), bytes.end());
}

void FakeRandomSource::script_u16(const std::vector<std::uint16_t>& values) {
  std::lock_guard lock(mutex_);
  for (const std::uint16_t v : values) {
    // 0x1234 is queued as 0x12, 0x34.
    scripted_.push_back(static_cast<std::uint8_t>(v >> 8));
    scripted_.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
}

void FakeRandomSource::fail_next(int n) {
  std::lock_guard lock(mutex_);
  failures_ += n;
}

int FakeRandomSource::fills() const {
  std::lock_guard lock(mutex_);
  return fills_;
}

}  // namespace damvex
