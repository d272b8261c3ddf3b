/*
 * Checks the fake I2C bus and the Linux one without any hardware. The fake tests attach a device
 * model at an address, open bus 1, make calls on it and then read the fake's log of transfers. The
 * Linux tests look at the message pair for a combined transfer, and at the codes and texts of the
 * errors raised for a missing or plain file below a temporary root.
 */
#include "platform/i2c.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fake/fake_i2c.hpp"
#include "platform/linux/linux_i2c.hpp"
#include "support/temp_root.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A device that acknowledges everything, remembers what it was sent and answers 1, 2, 3, ...
class Echo final : public I2cDeviceModel {
 public:
  bool on_write(std::span<const std::uint8_t> bytes, double) override {
    written.emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  std::optional<I2cBytes> on_read(std::size_t length, double) override {
    I2cBytes out(length);
    for (std::size_t i = 0; i < length; ++i) {
      out[i] = static_cast<std::uint8_t>(i + 1);
    }
    return out;
  }
  std::vector<I2cBytes> written;
};

class FakeI2cTest : public testing::RootTest {
 protected:
  // root comes from the base class, which is built first, so the reference can be bound here.
  FakeI2c& i2c = root.i2c();
};

// The log must hold the raw bytes of each call in order. A block write puts the command in front
// of the data with no length byte, so command 0xAC with 0x33, 0x00 goes out as AC 33 00.
TEST_F(FakeI2cTest, SmbusTransfersAreTheWireSegmentsOfTheSensorReads) {
  auto echo = std::make_shared<Echo>();
  i2c.attach(0x38, echo);
  auto bus = i2c.open(1);
  EXPECT_EQ(bus->read_byte_data(0x38, 0x71), 1);
  const std::uint8_t data[] = {0x33, 0x00};
  bus->write_i2c_block_data(0x38, 0xAC, data);
  bus->write_byte_data(0x38, 0x20, 0x32);
  EXPECT_THAT(bus->read_i2c_block_data(0x38, 0x71, 7), ElementsAre(1, 2, 3, 4, 5, 6, 7));

  const auto t = i2c.transfers();
  // Stops the test here on a wrong count, since the indexing below would run past the end.
  ASSERT_EQ(t.size(), 4U);
  EXPECT_EQ(t[0].kind, FakeI2c::Kind::write_read);  // command, repeated start, answer
  EXPECT_THAT(t[0].written, ElementsAre(0x71));
  EXPECT_EQ(t[0].read_length, 1U);
  EXPECT_EQ(t[1].kind, FakeI2c::Kind::write);
  EXPECT_THAT(t[1].written, ElementsAre(0xAC, 0x33, 0x00));
  EXPECT_EQ(t[2].kind, FakeI2c::Kind::write);
  EXPECT_THAT(t[2].written, ElementsAre(0x20, 0x32));
  EXPECT_EQ(t[3].kind, FakeI2c::Kind::write_read);
  EXPECT_EQ(t[3].read_length, 7U);
  for (const auto& transfer : t) {
    EXPECT_EQ(transfer.address, 0x38);
    EXPECT_EQ(transfer.error, 0);
  }
}

TEST_F(FakeI2cTest, BlockTransfersKeepToTheSmbusLimit) {
  i2c.attach(0x38, std::make_shared<Echo>());
  auto bus = i2c.open(1);
  const I2cBytes too_long(33, 0);
  // The unary plus turns each lambda into a plain function pointer; without it the three have
  // different types and the braced list has no common one.
  for (auto call : {+[](I2cBus& b, const I2cBytes& d) { b.write_i2c_block_data(0x38, 0x00, d); },
                    +[](I2cBus& b, const I2cBytes&) { b.read_i2c_block_data(0x38, 0x00, 33); },
                    +[](I2cBus& b, const I2cBytes&) { b.read_i2c_block_data(0x38, 0x00, 0); }}) {
    try {
      call(*bus, too_long);
      ADD_FAILURE() << "no error";
    } catch (const I2cError& e) {
      EXPECT_EQ(e.code(), EINVAL);
    }
  }
  EXPECT_EQ(bus->read_i2c_block_data(0x38, 0x00, 32).size(), 32U);
  // Only the 32-byte read is in the log: the three refused calls left no entry.
  EXPECT_TRUE(i2c.transfers().size() == 1U);
}

TEST_F(FakeI2cTest, FailuresOnDemand) {
  auto echo = std::make_shared<Echo>();
  i2c.attach(0x44, echo);
  auto bus = i2c.open(1);
  struct Case {
    const char* name;
    std::uint8_t address;
    I2cFault fault;
    int code;
  };
  const std::vector<Case> cases = {
      {"nothing at the address", 0x45, I2cFault::none, EREMOTEIO},
      {"absent", 0x44, I2cFault::absent, EREMOTEIO},
      {"bus error", 0x44, I2cFault::bus_error, EIO},
  };
  for (const Case& c : cases) {
    echo->set_fault(c.fault);
    try {
      bus->read_i2c_block_data(c.address, 0x00, 6);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const I2cError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_THAT(e.what(), HasSubstr(c.address == 0x44 ? "I2C 0x44" : "I2C 0x45")) << c.name;
    }
    // A failed transfer is logged too, with the same errno that the exception carries.
    EXPECT_EQ(testing::last_of(i2c.transfers()).error, c.code) << c.name;
  }
  EXPECT_TRUE(echo->written.empty());  // a failed address never reaches the device

  // Clears the bus error left by the last case, so that the next failure can only come from the
  // detach.
  echo->set_fault(I2cFault::none);
  i2c.detach(0x44);
  EXPECT_THROW(bus->write_byte_data(0x44, 0x20, 0x32), I2cError);

  i2c.fail_open(ENOENT);
  EXPECT_THROW(i2c.open(1), I2cError);
  i2c.fail_open(0);
  EXPECT_NO_THROW(i2c.open(1));
  EXPECT_THROW(i2c.open(0), I2cError);  // the device has bus 1 only
  // Counts the open at the top and the one after fail_open(0); the forced failure and bus 0 add
  // nothing.
  EXPECT_EQ(i2c.opens(), 2);
}

// 0x80 is the first value above the seven-bit range. No device is attached, yet the code is EINVAL
// and not the EREMOTEIO of an empty address, so the range is judged first.
TEST_F(FakeI2cTest, AddressesOutsideSevenBitsAreRefused) {
  auto bus = i2c.open(1);
  try {
    bus->write_byte_data(0x80, 0, 0);
    FAIL() << "no error";
  } catch (const I2cError& e) {
    EXPECT_EQ(e.code(), EINVAL);
  }
}

TEST(LinuxI2cMessages, WriteThenReadIsOneCombinedTransferOfTwoSegments) {
  const std::uint8_t out[] = {0x71};
  std::uint8_t in[7] = {};
  const auto msgs = i2c_write_read_messages(0x38, out, in);
  EXPECT_EQ(msgs[0].addr, 0x38);
  EXPECT_EQ(msgs[0].flags, 0);
  EXPECT_EQ(msgs[0].len, 1);
  // Compares pointers, not bytes: the messages refer to the caller's buffers, which must therefore
  // live until the transfer is done.
  EXPECT_EQ(msgs[0].buf, out);
  EXPECT_EQ(msgs[1].addr, 0x38);
  EXPECT_EQ(msgs[1].flags, I2C_M_RD);
  EXPECT_EQ(msgs[1].len, 7);
  EXPECT_EQ(msgs[1].buf, in);
}

class LinuxI2cTest : public testing::RootTest {};

TEST_F(LinuxI2cTest, OpensTheBusBelowTheRootAndReportsErrnoTexts) {
  LinuxI2c i2c;
  try {
    i2c.open(1);
    FAIL() << "no error";
  } catch (const I2cError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    // The text names the device path without the temporary root in front.
    EXPECT_STREQ(e.what(), "cannot open /dev/i2c-1: No such file or directory");
  }
  // A plain file in place of the device node: it opens, and the first ioctl tells it apart.
  root.write("/dev/i2c-1", "");
  auto bus = i2c.open(1);
  try {
    bus->write_byte_data(0x44, 0x20, 0x32);
    FAIL() << "no error";
  } catch (const I2cError& e) {
    EXPECT_EQ(e.code(), ENOTTY);
    EXPECT_THAT(e.what(), HasSubstr("I2C 0x44: I2C_SLAVE: "));
  }
  EXPECT_THROW(bus->read_i2c_block_data(0x38, 0x71, 7), I2cError);
  EXPECT_THROW(bus->write_byte_data(0x80, 0, 0), I2cError);
}

}  // namespace
}  // namespace damvex
