/*
 * Talks to I2C devices through the i2c-dev character device, one open descriptor per bus. Lengths
 * are checked against the driver's limit before anything reaches the kernel, and a kernel error or
 * an incomplete transfer ends in an I2cError. Plain writes and reads first bind the descriptor to
 * the device address and remember it, while the combined transfer puts the address into each of
 * its messages.
 */
#include "platform/linux/linux_i2c.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace damvex {

namespace {

// The i2c-dev driver refuses longer segments (8192 bytes); no sensor frame comes close.
constexpr std::size_t max_segment = 8192;

// Exactly 8192 bytes still pass and 8193 throw EINVAL. The limit also keeps the lengths that
// `write_read()` narrows to 16 bits from being cut.
void check_length(std::uint8_t address, std::size_t length) {
  if (length > max_segment) {
    throw I2cError(address, fmt::format("segment of {} bytes", length), EINVAL);
  }
}

}  // namespace

std::array<i2c_msg, 2> i2c_write_read_messages(std::uint8_t address, std::span<const std::uint8_t> out,
                                               std::span<std::uint8_t> in) {
  std::array<i2c_msg, 2> msgs{};
  msgs[0].addr = address;
  msgs[0].flags = 0;  // write
  msgs[0].len = static_cast<__u16>(out.size());
  // The kernel copies the write buffer and never writes to it.
  msgs[0].buf = const_cast<__u8*>(out.data());
  msgs[1].addr = address;
  msgs[1].flags = I2C_M_RD;
  msgs[1].len = static_cast<__u16>(in.size());
  msgs[1].buf = in.data();
  return msgs;
}

// `selected_` changes only after the ioctl has succeeded, so a refused address is tried again on
// the next call.
void LinuxI2cBus::select(std::uint8_t address) {
  check_i2c_address(address);
  if (selected_ == address) {
    return;
  }
  // I2C_SLAVE, not I2C_SLAVE_FORCE: an address that a kernel driver holds stays that driver's.
  if (::ioctl(fd_.get(), I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
    throw I2cError(address, "I2C_SLAVE", errno);
  }
  selected_ = address;
}

void LinuxI2cBus::write(std::uint8_t address, std::span<const std::uint8_t> bytes) {
  check_length(address, bytes.size());
  select(address);
  ssize_t n;
  do {
    n = ::write(fd_.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    throw I2cError(address, "write", errno);
  }
  // A short transfer is no error to the kernel, so errno says nothing here; EIO stands in for it.
  if (static_cast<std::size_t>(n) != bytes.size()) {
    throw I2cError(address, fmt::format("write of {} bytes took {}", bytes.size(), n), EIO);
  }
}

I2cBytes LinuxI2cBus::read(std::uint8_t address, std::size_t length) {
  check_length(address, length);
  select(address);
  I2cBytes in(length);
  ssize_t n;
  do {
    n = ::read(fd_.get(), in.data(), in.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    throw I2cError(address, "read", errno);
  }
  if (static_cast<std::size_t>(n) != length) {
    throw I2cError(address, fmt::format("read of {} bytes gave {}", length, n), EIO);
  }
  return in;
}

// No `select()` here: I2C_RDWR ignores the address set by I2C_SLAVE and leaves it as it is, so
// `selected_` stays right. The address check that `select()` would make is therefore made
// directly.
I2cBytes LinuxI2cBus::write_read(std::uint8_t address, std::span<const std::uint8_t> bytes, std::size_t length) {
  check_i2c_address(address);
  check_length(address, bytes.size());
  check_length(address, length);
  I2cBytes in(length);
  std::array<i2c_msg, 2> msgs = i2c_write_read_messages(address, bytes, in);
  i2c_rdwr_ioctl_data data{msgs.data(), static_cast<__u32>(msgs.size())};
  int rc;
  do {
    rc = ::ioctl(fd_.get(), I2C_RDWR, &data);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    throw I2cError(address, "I2C_RDWR", errno);
  }
  // On success the ioctl returns the number of messages carried out, so 1 means that the answer
  // was not read.
  if (rc != static_cast<int>(msgs.size())) {
    throw I2cError(address, fmt::format("I2C_RDWR completed {} of 2 segments", rc), EIO);
  }
  return in;
}

std::unique_ptr<I2cBus> LinuxI2c::open(int bus) {
  const std::string path = "/dev/i2c-" + std::to_string(bus);
  UniqueFd fd(::open(root_path(path).c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    throw I2cError("cannot open " + path, errno);
  }
  return std::make_unique<LinuxI2cBus>(std::move(fd));
}

}  // namespace damvex
