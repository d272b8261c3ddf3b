#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/errors.hpp"

namespace damvex {

using I2cBytes = std::vector<std::uint8_t>;

// A failed transfer. `code` is the errno the bus driver gave: EREMOTEIO when the device did not
// acknowledge (absent, or a command it does not know), EIO or ETIMEDOUT for a disturbed bus.
class I2cError : public Error {
 public:
  // A transfer to one device: "I2C 0x44: <what failed>: <errno text>".
  I2cError(std::uint8_t address, const std::string& what_failed, int code,
           std::source_location where = std::source_location::current());
  // The bus itself: "<what failed>: <errno text>".
  I2cError(const std::string& what_failed, int code, std::source_location where = std::source_location::current());
  int code() const { return code_; }

 private:
  int code_;
};

// One open bus (the file /dev/i2c-<n>). Not shared between threads: every user opens its own,
// as each sensor read opens the bus anew.
class I2cBus {
 public:
  virtual ~I2cBus() = default;

  // START, address+W, the bytes, STOP.
  virtual void write(std::uint8_t address, std::span<const std::uint8_t> bytes) = 0;
  // START, address+R, `length` bytes, STOP.
  virtual I2cBytes read(std::uint8_t address, std::size_t length) = 0;
  // START, address+W, the bytes, repeated START, address+R, `length` bytes, STOP: one combined
  // transfer, so that nothing gets between the command and its answer.
  virtual I2cBytes write_read(std::uint8_t address, std::span<const std::uint8_t> bytes, std::size_t length) = 0;

  // The SMBus transfers that the sensor reads are written in, as they appear on the wire.
  // Read byte data: command, repeated start, one byte.
  std::uint8_t read_byte_data(std::uint8_t address, std::uint8_t command);
  // I2C block read: command, repeated start, `length` bytes (1 to 32).
  I2cBytes read_i2c_block_data(std::uint8_t address, std::uint8_t command, std::size_t length);
  // Write byte data: command and one byte.
  void write_byte_data(std::uint8_t address, std::uint8_t command, std::uint8_t value);
  // I2C block write: command and up to 32 bytes.
  void write_i2c_block_data(std::uint8_t address, std::uint8_t command, std::span<const std::uint8_t> data);
};

// The I2C buses of the device.
class I2c {
 public:
  virtual ~I2c() = default;
  // Opens bus `bus`; throws I2cError when it is missing or cannot be opened.
  virtual std::unique_ptr<I2cBus> open(int bus) = 0;
};

// SMBus limit of one block transfer (I2C_SMBUS_BLOCK_MAX).
constexpr std::size_t smbus_block_max = 32;

// Throws I2cError(EINVAL) for an address outside the 7-bit range.
void check_i2c_address(std::uint8_t address);

}  // namespace damvex
