#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fake/fake_i2c.hpp"
#include "platform/fake/fake_records.hpp"

namespace damvex {

// ADS1015 (TI datasheet SBAS473): the pointer register picks the conversion (0) or config (1)
// register, written as pointer plus two bytes, read as two bytes after the pointer. Writing the
// config with OS set in single-shot mode starts a conversion, which lasts 1/data rate; until it
// ends OS reads 0 and the conversion register keeps the previous result. Results are the 12-bit
// count shifted left by 4.
//
// The counts come from a script (one per conversion, for tests) and, once it is used up, from
// a swing between the two extremes of the amplitude from one conversion to the next, so every
// sampling pass sees the whole amplitude however it is timed (the simulator's current sensor).
class FakeAds1015 final : public I2cDeviceModel {
 public:
  static constexpr std::uint8_t default_address = 0x48;
  // Counts around the middle of the sensor's output, as a current transformer's idle level.
  static constexpr int swing_centre = 825;

  void script(std::vector<int> counts);
  // Any thread may change it while the converter is read.
  void set_amplitude(int counts);
  // The amplitude asked at every conversion instead, from what the model cannot see (the
  // simulator's relay pin); called with the bus held.
  void set_amplitude_source(std::function<int()> source);
  int conversions() const;
  // The config words written, in order (the latest `kept_records` at least).
  std::vector<std::uint16_t> configs_written() const;

  bool on_write(std::span<const std::uint8_t> bytes, double now) override;
  std::optional<I2cBytes> on_read(std::size_t length, double now) override;

 private:
  int next_count_locked();

  mutable std::mutex mutex_;
  std::uint8_t pointer_ = 0;
  std::uint16_t config_ = 0x8583;  // the reset value
  std::vector<std::uint16_t> configs_;
  std::deque<int> script_;
  int amplitude_ = 0;
  std::function<int()> amplitude_source_;
  bool swing_high_ = false;
  int conversions_ = 0;
  std::uint16_t result_ = 0;
  std::uint16_t previous_ = 0;
  double busy_until_ = 0.0;
};

}  // namespace damvex
