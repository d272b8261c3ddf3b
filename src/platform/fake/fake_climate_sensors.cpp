#include "platform/fake/fake_climate_sensors.hpp"

#include <algorithm>
#include <cmath>

#include "platform/sensor_crc.hpp"

namespace damvex {

namespace {

// Rounds `value` to the nearest raw word and holds it inside 0..full_scale.
std::uint32_t to_raw(double value, double full_scale) {
  if (!std::isfinite(value)) {
    return 0;
  }
  return static_cast<std::uint32_t>(std::llround(std::clamp(value, 0.0, full_scale)));
}

bool is(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> command) {
  return std::equal(bytes.begin(), bytes.end(), command.begin(), command.end());
}

// AHT20 datasheet 5.4: the trigger command and its parameters, the status command, the
// initialisation (calibration) command, the soft reset.
constexpr std::uint8_t dht20_trigger[] = {0xAC, 0x33, 0x00};
constexpr std::uint8_t dht20_status[] = {0x71};
constexpr std::uint8_t dht20_initialise[] = {0xBE, 0x08, 0x00};
constexpr std::uint8_t dht20_soft_reset[] = {0xBA};
// Status byte: bit 7 busy, bits 3 and 4 set once calibrated (datasheet 5.4, step 1).
constexpr std::uint8_t dht20_status_busy = 0x80;
constexpr std::uint8_t dht20_status_calibrated = 0x18;
// Measurement time after the trigger, 80 ms (datasheet 5.4, step 3).
constexpr double dht20_measurement_s = 0.08;
// 20-bit raw words: RH = raw / 2^20 * 100 %, T = raw / 2^20 * 200 - 50 degrees C (datasheet 6).
constexpr double dht20_full_scale = 1048575.0;  // 2^20 - 1
constexpr double dht20_steps = 1048576.0;       // 2^20

// SHT3x-DIS: periodic mode 0.5 mps with high repeatability (table 10); longest measurement with
// high repeatability, 15 ms (table 4); one measurement every 2 s at 0.5 mps.
constexpr std::uint8_t sht31_periodic_05_high[] = {0x20, 0x32};
constexpr std::uint8_t sht31_readout[] = {0x00};  // the read-out command byte the system sends
constexpr double sht31_measurement_s = 0.015;
constexpr double sht31_period_s = 2.0;
// 16-bit raw words: T = -45 + 175 * raw / (2^16 - 1), RH = 100 * raw / (2^16 - 1) (datasheet 4.13).
constexpr double sensirion_full_scale = 65535.0;

// SHT4x (datasheet table 7 and tables 4 and 5): longest times of the high-precision measurement
// (8.3 ms) and of the soft reset (1 ms).
constexpr std::uint8_t sht40_soft_reset = 0x94;
constexpr std::uint8_t sht40_measure_high_precision = 0xFD;
constexpr std::uint8_t sht40_read_serial = 0x89;
constexpr double sht40_measurement_s = 0.0083;
constexpr double sht40_soft_reset_s = 0.001;

}  // namespace

void ClimateSensorModel::set_climate(double temperature_c, double humidity_pct) {
  const Raw raw = raw_of(temperature_c, humidity_pct);
  std::lock_guard lock(mutex_);
  raw_ = raw;
}

void ClimateSensorModel::set_raw(std::uint32_t temperature, std::uint32_t humidity) {
  std::lock_guard lock(mutex_);
  raw_ = {temperature, humidity};
}

void ClimateSensorModel::init_climate() { set_climate(20.0, 50.0); }

std::uint8_t ClimateSensorModel::crc_of(std::span<const std::uint8_t> bytes) const {
  const std::uint8_t crc = sensor_crc8(bytes);
  return fault() == I2cFault::bad_crc ? static_cast<std::uint8_t>(crc ^ 0xA5) : crc;
}

// ---- DHT20 / AHT20

FakeDht20::FakeDht20() { init_climate(); }

ClimateSensorModel::Raw FakeDht20::raw_of(double temperature_c, double humidity_pct) const {
  return {to_raw((temperature_c + 50.0) / 200.0 * dht20_steps, dht20_full_scale),
          to_raw(humidity_pct / 100.0 * dht20_steps, dht20_full_scale)};
}

bool FakeDht20::on_write(std::span<const std::uint8_t> bytes, double now) {
  std::lock_guard lock(mutex_);
  if (is(bytes, dht20_trigger)) {
    if (now >= busy_until_) {
      previous_ = measured_;
    }
    measured_ = raw_locked();
    busy_until_ = now + dht20_measurement_s;
    return true;
  }
  return is(bytes, dht20_status) || is(bytes, dht20_soft_reset) || is(bytes, dht20_initialise);
}

std::optional<I2cBytes> FakeDht20::on_read(std::size_t length, double now) {
  std::lock_guard lock(mutex_);
  const bool busy = now < busy_until_;
  // While busy the data bytes still hold the measurement before; only the status tells.
  const Raw& r = busy ? previous_ : measured_;
  I2cBytes frame{
      static_cast<std::uint8_t>(dht20_status_calibrated | (busy ? dht20_status_busy : 0)),
      static_cast<std::uint8_t>(r.humidity >> 12),
      static_cast<std::uint8_t>(r.humidity >> 4),
      static_cast<std::uint8_t>((r.humidity & 0x0F) << 4 | (r.temperature >> 16 & 0x0F)),
      static_cast<std::uint8_t>(r.temperature >> 8),
      static_cast<std::uint8_t>(r.temperature),
  };
  frame.push_back(crc_of(frame));
  frame.resize(std::min(length, frame.size()));
  return frame;
}

// ---- SHT31

FakeSht31::FakeSht31() { init_climate(); }

ClimateSensorModel::Raw FakeSht31::raw_of(double temperature_c, double humidity_pct) const {
  return {to_raw((temperature_c + 45.0) / 175.0 * sensirion_full_scale, sensirion_full_scale),
          to_raw(humidity_pct / 100.0 * sensirion_full_scale, sensirion_full_scale)};
}

bool FakeSht31::on_write(std::span<const std::uint8_t> bytes, double now) {
  std::lock_guard lock(mutex_);
  if (is(bytes, sht31_periodic_05_high)) {
    periodic_since_ = now;
    fetched_ = -1;
    readout_pending_ = false;
    return true;
  }
  if (is(bytes, sht31_readout) && periodic_since_) {
    readout_pending_ = true;
    return true;
  }
  return false;
}

std::optional<I2cBytes> FakeSht31::on_read(std::size_t length, double now) {
  std::lock_guard lock(mutex_);
  if (!std::exchange(readout_pending_, false) || !periodic_since_ || now < *periodic_since_ + sht31_measurement_s) {
    return std::nullopt;
  }
  const long latest = static_cast<long>(std::floor((now - *periodic_since_ - sht31_measurement_s) / sht31_period_s));
  if (latest <= fetched_) {
    return std::nullopt;  // read out already; the next one is not done yet
  }
  fetched_ = latest;
  const Raw r = raw_locked();
  const std::uint8_t t[] = {static_cast<std::uint8_t>(r.temperature >> 8), static_cast<std::uint8_t>(r.temperature)};
  const std::uint8_t h[] = {static_cast<std::uint8_t>(r.humidity >> 8), static_cast<std::uint8_t>(r.humidity)};
  I2cBytes frame{t[0], t[1], crc_of(t), h[0], h[1], crc_of(h)};
  frame.resize(std::min(length, frame.size()));
  return frame;
}

// ---- SHT40

FakeSht40::FakeSht40() { init_climate(); }

ClimateSensorModel::Raw FakeSht40::raw_of(double temperature_c, double humidity_pct) const {
  return {to_raw((temperature_c + 45.0) / 175.0 * sensirion_full_scale, sensirion_full_scale),
          to_raw((humidity_pct + 6.0) / 125.0 * sensirion_full_scale, sensirion_full_scale)};
}

void FakeSht40::set_serial(std::uint32_t serial) {
  std::lock_guard lock(mutex_);
  serial_ = serial;
}

I2cBytes FakeSht40::frame_locked(std::uint16_t first, std::uint16_t second) const {
  const std::uint8_t a[] = {static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first)};
  const std::uint8_t b[] = {static_cast<std::uint8_t>(second >> 8), static_cast<std::uint8_t>(second)};
  return {a[0], a[1], crc_of(a), b[0], b[1], crc_of(b)};
}

bool FakeSht40::on_write(std::span<const std::uint8_t> bytes, double now) {
  std::lock_guard lock(mutex_);
  if (now < ready_at_ || bytes.size() != 1) {
    return false;  // busy: the sensor acknowledges nothing while it works
  }
  switch (bytes[0]) {
    case sht40_soft_reset:
      answer_.reset();
      ready_at_ = now + sht40_soft_reset_s;
      return true;
    case sht40_measure_high_precision: {
      const Raw r = raw_locked();
      answer_ = frame_locked(static_cast<std::uint16_t>(r.temperature), static_cast<std::uint16_t>(r.humidity));
      ready_at_ = now + sht40_measurement_s;
      return true;
    }
    case sht40_read_serial:
      answer_ = frame_locked(static_cast<std::uint16_t>(serial_ >> 16), static_cast<std::uint16_t>(serial_));
      return true;
    default:
      return false;
  }
}

std::optional<I2cBytes> FakeSht40::on_read(std::size_t length, double now) {
  std::lock_guard lock(mutex_);
  if (now < ready_at_ || !answer_) {
    return std::nullopt;
  }
  I2cBytes frame = std::move(*answer_);
  answer_.reset();
  frame.resize(std::min(length, frame.size()));
  return frame;
}

}  // namespace damvex
