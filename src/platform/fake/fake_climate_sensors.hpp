#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/fake/fake_i2c.hpp"

namespace damvex {

// A climate sensor on the fake bus. Temperature and humidity come from a setter that any thread
// may call while the sensor thread reads (the simulator's room, a test). The frames are the
// datasheet's, CRC bytes included; commands a model does not know are NACKed.
class ClimateSensorModel : public I2cDeviceModel {
 public:
  // Converted to the raw words the sensor would measure (rounded, held inside the raw range).
  void set_climate(double temperature_c, double humidity_pct);
  // The raw words themselves (20 bits for the DHT20, 16 for the SHT3x and SHT4x).
  void set_raw(std::uint32_t temperature, std::uint32_t humidity);

 protected:
  struct Raw {
    std::uint32_t temperature = 0;
    std::uint32_t humidity = 0;
  };
  virtual Raw raw_of(double temperature_c, double humidity_pct) const = 0;
  void init_climate();  // 20.0 degrees C and 50 %, from the constructor of the model
  Raw raw_locked() const { return raw_; }
  // The CRC byte of `bytes`, damaged while the fault asks for it.
  std::uint8_t crc_of(std::span<const std::uint8_t> bytes) const;

  mutable std::mutex mutex_;

 private:
  Raw raw_;
};

// DHT20 / AHT20 (Aosong AHT20 datasheet): status 0x71, trigger 0xAC 0x33 0x00, 80 ms measurement,
// answer of 7 bytes (status, 20-bit humidity, 20-bit temperature, CRC).
class FakeDht20 final : public ClimateSensorModel {
 public:
  static constexpr std::uint8_t default_address = 0x38;

  FakeDht20();
  bool on_write(std::span<const std::uint8_t> bytes, double now) override;
  std::optional<I2cBytes> on_read(std::size_t length, double now) override;

 private:
  Raw raw_of(double temperature_c, double humidity_pct) const override;

  Raw measured_;  // the last triggered measurement; zero before the first
  Raw previous_;  // the one before, shown while the last is still running
  double busy_until_ = -1.0;
};

// SHT31 (Sensirion SHT3x-DIS datasheet) in the sequence the system sends it: the periodic
// command 0x2032 (0.5 measurements per second, high repeatability), then the single byte 0x00
// and a read of 6 bytes (temperature word, CRC, humidity word, CRC). Data is there once a
// measurement has ended since the last read-out; otherwise the read is NACKed, as the datasheet
// does for a fetch without data.
class FakeSht31 final : public ClimateSensorModel {
 public:
  static constexpr std::uint8_t default_address = 0x44;

  FakeSht31();
  bool on_write(std::span<const std::uint8_t> bytes, double now) override;
  std::optional<I2cBytes> on_read(std::size_t length, double now) override;

 private:
  Raw raw_of(double temperature_c, double humidity_pct) const override;

  std::optional<double> periodic_since_;  // the periodic mode runs from then on
  long fetched_ = -1;                     // the number of the last measurement read out
  bool readout_pending_ = false;          // 0x00 came; the next read takes the data
};

// SHT40 (Sensirion SHT4x datasheet): one-byte commands 0x94 soft reset, 0xFD measurement with
// high precision, 0x89 serial number; each answer is read once, as 6 bytes (word, CRC, word,
// CRC), after the command's working time, and is NACKed before.
class FakeSht40 final : public ClimateSensorModel {
 public:
  static constexpr std::uint8_t default_address = 0x44;

  FakeSht40();
  void set_serial(std::uint32_t serial);

  bool on_write(std::span<const std::uint8_t> bytes, double now) override;
  std::optional<I2cBytes> on_read(std::size_t length, double now) override;

 private:
  Raw raw_of(double temperature_c, double humidity_pct) const override;
  I2cBytes frame_locked(std::uint16_t first, std::uint16_t second) const;

  std::uint32_t serial_ = 0x0F2A5C31;
  std::optional<I2cBytes> answer_;
  double ready_at_ = 0.0;  // the answer (and after a reset, the sensor) is there from then on
};

}  // namespace damvex
