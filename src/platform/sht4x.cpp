/*
 * Talks to the sensor by one-byte commands: the constructor opens the bus, resets the sensor and
 * waits out the reset before another command can follow. Measurement and serial number share one
 * path, which writes the command, sleeps, reads six bytes and checks both CRCs before a word is
 * used.
 */
#include "platform/sht4x.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/sensor_crc.hpp"

namespace damvex {

namespace {

constexpr double full_scale = 65535.0;  // 2^16 - 1
// Answer frame (datasheet 4.5): word 1 MSB, LSB, CRC, word 2 MSB, LSB, CRC.
constexpr std::size_t frame_length = 6;

}  // namespace

double sht4x_temperature(std::uint16_t raw) { return -45.0 + 175.0 * raw / full_scale; }

// Raw 0 works out at -6 and raw 65535 at 119; the clamp turns them into 0 and 100.
double sht4x_humidity(std::uint16_t raw) { return std::clamp(-6.0 + 125.0 * raw / full_scale, 0.0, 100.0); }

Sht4x::Sht4x(I2c& i2c, int bus, std::uint8_t address) : bus_(i2c.open(bus)), address_(address) {
  const std::uint8_t cmd[] = {sht4x_soft_reset};
  bus_->write(address_, cmd);
  platform().clock.sleep(sht4x_soft_reset_time_s);
}

std::pair<std::uint16_t, std::uint16_t> Sht4x::command_words(std::uint8_t command, const char* what) {
  const std::uint8_t cmd[] = {command};
  bus_->write(address_, cmd);
  platform().clock.sleep(sht4x_answer_wait_s);
  const I2cBytes frame = bus_->read(address_, frame_length);
  const std::span<const std::uint8_t> bytes(frame);
  if (sensor_crc8(bytes.subspan(0, 2)) != frame[2] || sensor_crc8(bytes.subspan(3, 2)) != frame[5]) {
    throw Error(fmt::format("SHT4x 0x{:02x}: CRC mismatch in the {}", address_, what));
  }
  return {static_cast<std::uint16_t>(frame[0] << 8 | frame[1]), static_cast<std::uint16_t>(frame[3] << 8 | frame[4])};
}

Sht4xMeasurement Sht4x::measure() {
  const auto [t, rh] = command_words(sht4x_measure_high_precision, "measurement");
  return {sht4x_temperature(t), sht4x_humidity(rh)};
}

std::uint32_t Sht4x::serial_number() {
  const auto [high, low] = command_words(sht4x_read_serial, "serial number");
  // Widened before the shift: a promoted 16-bit word of 0x8000 or more would run into the sign bit
  // of an int.
  return static_cast<std::uint32_t>(high) << 16 | low;
}

}  // namespace damvex
