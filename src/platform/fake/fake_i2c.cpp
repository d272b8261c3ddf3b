/*
 * Buses handed out by `open` hold only a reference to their owner, and their three operations all
 * end in one `transfer` there. It records the attempt, finds the device model by address and
 * passes it the write segment, the read segment or both. One mutex guards devices, records and the
 * open error, and stays held while a model runs, so a model must not call back into the bus.
 */
#include "platform/fake/fake_i2c.hpp"
#include "platform/fake/fake_records.hpp"

#include <cerrno>

namespace damvex {

namespace {

const char* kind_text(FakeI2c::Kind kind) {
  switch (kind) {
    case FakeI2c::Kind::write:
      return "write";
    case FakeI2c::Kind::read:
      return "read";
    case FakeI2c::Kind::write_read:
      return "I2C_RDWR";
  }
  return "transfer";
}

class FakeI2cBus final : public I2cBus {
 public:
  explicit FakeI2cBus(FakeI2c& owner) : owner_(owner) {}

  void write(std::uint8_t address, std::span<const std::uint8_t> bytes) override {
    owner_.transfer(FakeI2c::Kind::write, address, bytes, nullptr);
  }
  I2cBytes read(std::uint8_t address, std::size_t length) override {
    // The buffer's size tells `transfer` how many bytes are asked for.
    I2cBytes in(length);
    owner_.transfer(FakeI2c::Kind::read, address, {}, &in);
    return in;
  }
  I2cBytes write_read(std::uint8_t address, std::span<const std::uint8_t> bytes, std::size_t length) override {
    I2cBytes in(length);
    owner_.transfer(FakeI2c::Kind::write_read, address, bytes, &in);
    return in;
  }

 private:
  FakeI2c& owner_;
};

}  // namespace

FakeI2c::FakeI2c(Clock& clock) : clock_(clock) {}

std::unique_ptr<I2cBus> FakeI2c::open(int bus) {
  std::lock_guard lock(mutex_);
  const std::string path = "/dev/i2c-" + std::to_string(bus);
  // Checked before the error set by `fail_open`, so another bus number gives ENOENT whatever that
  // error is.
  if (bus != bus_number) {
    throw I2cError("cannot open " + path, ENOENT);
  }
  if (open_error_ != 0) {
    throw I2cError("cannot open " + path, open_error_);
  }
  ++opens_;
  return std::make_unique<FakeI2cBus>(*this);
}

void FakeI2c::transfer(Kind kind, std::uint8_t address, std::span<const std::uint8_t> out, I2cBytes* in) {
  check_i2c_address(address);
  // Read before the lock is taken, so with several threads the records follow the order of the
  // lock, not strictly that of `at`.
  const double now = clock_.monotonic();
  std::lock_guard lock(mutex_);
  keep_recent(transfers_);
  // Added before the outcome is known, so failed transfers are listed too. The reference stays
  // valid because the lock keeps the vector from changing until the end.
  Transfer& record = transfers_.emplace_back();
  record.at = now;
  record.address = address;
  record.kind = kind;
  record.written.assign(out.begin(), out.end());
  record.read_length = in != nullptr ? in->size() : 0;

  // Always throws, so the code after a call to it can rely on the check having passed.
  auto fail = [&](int err) {
    record.error = err;
    throw I2cError(address, kind_text(kind), err);
  };
  auto it = devices_.find(address);
  if (it == devices_.end() || it->second->fault() == I2cFault::absent) {
    fail(EREMOTEIO);
  }
  I2cDeviceModel& device = *it->second;
  if (device.fault() == I2cFault::bus_error) {
    fail(EIO);
  }
  // For a write_read, a refused command ends the transfer here and the model sees no read segment.
  if (kind != Kind::read && !device.on_write(out, now)) {
    fail(EREMOTEIO);
  }
  if (kind != Kind::write) {
    std::optional<I2cBytes> answer = device.on_read(in->size(), now);
    if (!answer) {
      fail(EREMOTEIO);
    }
    // Makes the answer exactly as long as asked: 3 bytes for a read of 6 gain three 0xFF, and a
    // longer answer is cut.
    answer->resize(in->size(), 0xFF);  // a master that clocks on past the frame reads an idle bus
    *in = std::move(*answer);
  }
}

void FakeI2c::attach(std::uint8_t address, std::shared_ptr<I2cDeviceModel> model) {
  std::lock_guard lock(mutex_);
  // Replaces a model already at this address.
  devices_[address] = std::move(model);
}

void FakeI2c::detach(std::uint8_t address) {
  std::lock_guard lock(mutex_);
  devices_.erase(address);
}

void FakeI2c::fail_open(int err) {
  std::lock_guard lock(mutex_);
  open_error_ = err;
}

int FakeI2c::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::vector<FakeI2c::Transfer> FakeI2c::transfers() const {
  std::lock_guard lock(mutex_);
  return transfers_;
}

void FakeI2c::clear_transfers() {
  std::lock_guard lock(mutex_);
  transfers_.clear();
}

}  // namespace damvex
