/*
 * Models the converter's registers over I2C with time passed in by the caller. A write sets the
 * register pointer and may start a conversion, whose result is computed at once but shown by reads
 * only after the busy time. One mutex guards the whole state, so tests can change the input while
 * a driver reads.
 */
#include "platform/fake/fake_ads1015.hpp"
#include "platform/fake/fake_records.hpp"

#include <algorithm>

namespace damvex {

namespace {

constexpr std::uint8_t conversion_pointer = 0x00;
constexpr std::uint8_t config_pointer = 0x01;
constexpr std::uint8_t last_pointer = 0x03;  // the two comparator thresholds follow config
constexpr std::uint16_t os = 0x8000;
constexpr std::uint16_t single_shot = 0x0100;
// Data rates of the DR field (bits 7:5), samples per second.
constexpr double data_rates[] = {128, 250, 490, 920, 1600, 2400, 3300, 3300};

// Clamps to signed 12 bits and shifts into the upper bits: 825 (0x339) becomes 0x3390, -1 becomes
// 0xFFF0.
std::uint16_t to_register(int count) {
  const int clamped = std::clamp(count, -2048, 2047);
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(clamped) << 4);
}

}  // namespace

void FakeAds1015::script(std::vector<int> counts) {
  std::lock_guard lock(mutex_);
  script_.assign(counts.begin(), counts.end());
}

void FakeAds1015::set_amplitude(int counts) {
  std::lock_guard lock(mutex_);
  amplitude_ = counts;
}

void FakeAds1015::set_amplitude_source(std::function<int()> source) {
  std::lock_guard lock(mutex_);
  amplitude_source_ = std::move(source);
}

int FakeAds1015::conversions() const {
  std::lock_guard lock(mutex_);
  return conversions_;
}

std::vector<std::uint16_t> FakeAds1015::configs_written() const {
  std::lock_guard lock(mutex_);
  return configs_;
}

int FakeAds1015::next_count_locked() {
  if (!script_.empty()) {
    const int count = script_.front();
    script_.pop_front();
    return count;
  }
  swing_high_ = !swing_high_;
  const int amplitude = amplitude_source_ ? amplitude_source_() : amplitude_;
  // For amplitude 101 the low end is 825 - 50 = 775 and the high end 876, so the rounding of the
  // half never changes the difference.
  const int low = swing_centre - amplitude / 2;
  return swing_high_ ? low + amplitude : low;
}

bool FakeAds1015::on_write(std::span<const std::uint8_t> bytes, double now) {
  std::lock_guard lock(mutex_);
  if (bytes.empty() || bytes[0] > last_pointer || (bytes.size() != 1 && bytes.size() != 3)) {
    return false;
  }
  pointer_ = bytes[0];
  if (bytes.size() == 1 || pointer_ != config_pointer) {
    return true;  // a pointer alone, or a threshold register the model keeps no value of
  }
  const auto value = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
  keep_recent(configs_);
  configs_.push_back(value);
  // OS is not stored, because on_read derives it from `busy_until_`.
  config_ = static_cast<std::uint16_t>(value & ~os);
  // A start during a running conversion changes the config but neither takes a count nor extends
  // the busy time.
  if ((value & os) != 0 && (value & single_shot) != 0 && now >= busy_until_) {
    previous_ = result_;
    result_ = to_register(next_count_locked());
    ++conversions_;
    // The reset config 0x8583 has rate index 4, so its conversion lasts 1/1600 s.
    busy_until_ = now + 1.0 / data_rates[(value >> 5) & 0x7];
  }
  return true;
}

std::optional<I2cBytes> FakeAds1015::on_read(std::size_t length, double now) {
  std::lock_guard lock(mutex_);
  if (length == 0) {
    return std::nullopt;
  }
  std::uint16_t value = 0;
  if (pointer_ == conversion_pointer) {
    value = now >= busy_until_ ? result_ : previous_;
  } else if (pointer_ == config_pointer) {
    value = static_cast<std::uint16_t>(config_ | (now >= busy_until_ ? os : 0));
  }
  return I2cBytes{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

}  // namespace damvex
