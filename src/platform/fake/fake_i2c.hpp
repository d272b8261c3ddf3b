#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/clock.hpp"
#include "platform/i2c.hpp"
#include "platform/fake/fake_records.hpp"

namespace damvex {

// Failures a device on the fake bus can be given on demand.
enum class I2cFault {
  none,
  absent,     // does not acknowledge its address: EREMOTEIO, as for a missing device
  bus_error,  // every transfer fails with EIO
  bad_crc,    // answers with damaged CRC bytes (devices whose frames carry one)
};

// One device on the fake bus, modelled at the byte level of its datasheet. Called with the
// bus's lock held, one segment at a time; `now` is the clock's monotonic time.
class I2cDeviceModel {
 public:
  virtual ~I2cDeviceModel() = default;

  // A write segment (a plain write, or the command of a write-then-read); false: NACK.
  virtual bool on_write(std::span<const std::uint8_t> bytes, double now) = 0;
  // A read segment of `length` bytes; none: NACK.
  virtual std::optional<I2cBytes> on_read(std::size_t length, double now) = 0;

  void set_fault(I2cFault fault) { fault_ = fault; }
  I2cFault fault() const { return fault_; }

 private:
  std::atomic<I2cFault> fault_{I2cFault::none};
};

// The bus of the fake platform: device models by address on bus 1 (the only bus of the device),
// every transfer recorded. Buses it opens must not outlive it.
class FakeI2c final : public I2c {
 public:
  static constexpr int bus_number = 1;

  enum class Kind { write, read, write_read };
  struct Transfer {
    double at = 0.0;  // monotonic seconds
    std::uint8_t address = 0;
    Kind kind = Kind::write;
    I2cBytes written;
    std::size_t read_length = 0;
    int error = 0;  // the errno it failed with, 0 when it went through
  };

  explicit FakeI2c(Clock& clock);

  std::unique_ptr<I2cBus> open(int bus) override;

  void attach(std::uint8_t address, std::shared_ptr<I2cDeviceModel> model);
  void detach(std::uint8_t address);
  // Attaches a new model at its usual address: `auto& sht = i2c.add<FakeSht40>();`.
  template <class Model, class... Args>
  Model& add(std::uint8_t address = Model::default_address, Args&&... args) {
    auto model = std::make_shared<Model>(std::forward<Args>(args)...);
    Model& ref = *model;
    attach(address, std::move(model));
    return ref;
  }

  // Opening fails with this errno from now on (ENOENT: I2C not enabled); 0 clears it.
  void fail_open(int err);
  int opens() const;
  // Every transfer in order (the latest `kept_records` at least, for long simulator runs).
  std::vector<Transfer> transfers() const;
  void clear_transfers();

  // What the buses call; a transfer holds the bus for its whole length, as on the wire.
  void transfer(Kind kind, std::uint8_t address, std::span<const std::uint8_t> out, I2cBytes* in);

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::uint8_t, std::shared_ptr<I2cDeviceModel>> devices_;
  std::vector<Transfer> transfers_;
  int open_error_ = 0;
  int opens_ = 0;
};

}  // namespace damvex
