#pragma once

#include <cstdint>
#include <span>

namespace damvex {

// The CRC-8 of the climate sensors' frames: polynomial 0x31 (x^8 + x^5 + x^4 + 1), initial value
// 0xFF, no reflection, no final XOR. The same for the SHT3x (datasheet 4.12), the SHT4x
// (datasheet 4.4) and the AHT20 (datasheet 7.4); 0xBE 0xEF gives 0x92.
constexpr std::uint8_t sensor_crc8(std::span<const std::uint8_t> bytes) {
  std::uint8_t crc = 0xFF;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80) != 0 ? static_cast<std::uint8_t>((crc << 1) ^ 0x31) : static_cast<std::uint8_t>(crc << 1);
    }
  }
  return crc;
}

}  // namespace damvex
