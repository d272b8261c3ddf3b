#pragma once

#include <cstdint>
#include <memory>

#include "platform/i2c.hpp"

namespace damvex {

// SHT4x command bytes (datasheet table 7): soft reset, T and RH with high precision and no heater,
// serial number.
constexpr std::uint8_t sht4x_soft_reset = 0x94;
constexpr std::uint8_t sht4x_measure_high_precision = 0xFD;
constexpr std::uint8_t sht4x_read_serial = 0x89;
// Longest soft-reset time, 1 ms (datasheet table 5).
constexpr double sht4x_soft_reset_time_s = 0.001;
// Longest high-precision measurement, 8.3 ms (datasheet table 4), with room to spare; the serial
// number is given the same time.
constexpr double sht4x_answer_wait_s = 0.01;

// Datasheet 4.6: T = -45 + 175 * raw / (2^16 - 1) in degrees Celsius; RH = -6 + 125 * raw /
// (2^16 - 1) in percent, which can leave 0..100 and is held inside it.
double sht4x_temperature(std::uint16_t raw);
double sht4x_humidity(std::uint16_t raw);

struct Sht4xMeasurement {
  double temperature_c = 0.0;
  double humidity_pct = 0.0;
};

// The SHT4x driver: command and answer are separate plain transfers, with the sensor's working
// time between them, and every answer word is checked against its CRC. Waits go through the
// platform clock. Failures throw I2cError (bus) or Error (CRC).
class Sht4x {
 public:
  // Opens `bus` and resets the sensor at `address`.
  Sht4x(I2c& i2c, int bus, std::uint8_t address);

  // One measurement in the high-precision mode without heater.
  Sht4xMeasurement measure();
  // The 32-bit serial number.
  std::uint32_t serial_number();

 private:
  // Sends `command`, waits, and reads the two CRC-checked words of the answer.
  std::pair<std::uint16_t, std::uint16_t> command_words(std::uint8_t command, const char* what);

  std::unique_ptr<I2cBus> bus_;
  std::uint8_t address_;
};

}  // namespace damvex
