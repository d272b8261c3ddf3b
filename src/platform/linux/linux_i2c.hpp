#pragma once

#include <linux/i2c.h>

#include <array>

#include "platform/i2c.hpp"
#include "platform/unique_fd.hpp"

namespace damvex {

// The two segments of a combined write-then-read transfer for I2C_RDWR: the command without STOP,
// then the answer after a repeated START. Built apart from the ioctl so that it can be checked.
std::array<i2c_msg, 2> i2c_write_read_messages(std::uint8_t address, std::span<const std::uint8_t> out,
                                               std::span<std::uint8_t> in);

// /dev/i2c-<n> of the i2c-dev driver: plain write(2)/read(2) after I2C_SLAVE (the SHT4x wants
// its command and its answer as separate transfers, with the measurement time between them) and
// I2C_RDWR for write-then-read.
class LinuxI2cBus final : public I2cBus {
 public:
  explicit LinuxI2cBus(UniqueFd fd) : fd_(std::move(fd)) {}

  void write(std::uint8_t address, std::span<const std::uint8_t> bytes) override;
  I2cBytes read(std::uint8_t address, std::size_t length) override;
  I2cBytes write_read(std::uint8_t address, std::span<const std::uint8_t> bytes, std::size_t length) override;

 private:
  void select(std::uint8_t address);

  UniqueFd fd_;
  int selected_ = -1;  // the address I2C_SLAVE last set
};

class LinuxI2c final : public I2c {
 public:
  std::unique_ptr<I2cBus> open(int bus) override;
};

}  // namespace damvex
