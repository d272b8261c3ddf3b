/*
 * Builds the SMBus-style transfers from the two virtual primitives `write` and `write_read`, with
 * the command byte always first. Block lengths are checked before anything reaches the bus, and
 * failures surface as I2cError carrying an errno value.
 */
#include "platform/i2c.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace damvex {

namespace {

void check_block_length(std::uint8_t address, std::size_t length) {
  // Accepts 1 to 32 bytes; 0 and 33 both fail with EINVAL, which the caller sees like a bus error.
  if (length == 0 || length > smbus_block_max) {
    throw I2cError(address, fmt::format("block of {} bytes", length), EINVAL);
  }
}

}  // namespace

I2cError::I2cError(std::uint8_t address, const std::string& what_failed, int code, std::source_location where)
    : Error(fmt::format("I2C 0x{:02x}: {}: {}", address, what_failed, std::strerror(code)), where), code_(code) {}

I2cError::I2cError(const std::string& what_failed, int code, std::source_location where)
    : Error(fmt::format("{}: {}", what_failed, std::strerror(code)), where), code_(code) {}

void check_i2c_address(std::uint8_t address) {
  if (address > 0x7F) {
    throw I2cError(address, "not a 7-bit address", EINVAL);
  }
}

std::uint8_t I2cBus::read_byte_data(std::uint8_t address, std::uint8_t command) {
  const std::uint8_t out[] = {command};
  // `at` throws on an empty answer, where plain indexing would read past the end.
  return write_read(address, out, 1).at(0);
}

I2cBytes I2cBus::read_i2c_block_data(std::uint8_t address, std::uint8_t command, std::size_t length) {
  check_block_length(address, length);
  const std::uint8_t out[] = {command};
  return write_read(address, out, length);
}

void I2cBus::write_byte_data(std::uint8_t address, std::uint8_t command, std::uint8_t value) {
  const std::uint8_t out[] = {command, value};
  write(address, out);
}

void I2cBus::write_i2c_block_data(std::uint8_t address, std::uint8_t command, std::span<const std::uint8_t> data) {
  check_block_length(address, data.size());
  I2cBytes out;
  // Command and data must go out in one `write`, since a second call would start a new transfer;
  // 32 data bytes make 33 here.
  out.reserve(data.size() + 1);
  out.push_back(command);
  out.insert(out.end(), data.begin(), data.end());
  write(address, out);
}

}  // namespace damvex
