#pragma once

#include <cstdint>
#include <memory>

#include "platform/i2c.hpp"

namespace damvex {

// ADS1015 registers (datasheet 8.6): the pointer byte selects the conversion or the config register.
constexpr std::uint8_t ads1015_conversion_register = 0x00;
constexpr std::uint8_t ads1015_config_register = 0x01;
// Config bit 15: written 1 starts a single conversion; read 1 means no conversion is running.
constexpr std::uint16_t ads1015_os_bit = 0x8000;
// The one measurement the dehumidifier's current sensor needs: start a single shot (OS), AIN0
// against GND (MUX 100), full scale +-4.096 V (PGA 001, "gain 1"), single-shot mode, 1600
// samples/s (DR 100), comparator off (COMP_QUE 11). Only a device can confirm that this matches
// the sensor the calibration defaults (271 counts at 173 W) were taken with.
constexpr std::uint16_t ads1015_config_single_ain0_gain1 = 0xC383;
// One conversion at 1600 samples/s takes 1/1600 s; the first look at the ready bit comes a little
// later, and the wait for it is bounded.
constexpr double ads1015_conversion_time_s = 0.0007;
constexpr int ads1015_ready_checks = 5;

// The converter's count in the conversion register: the signed 12-bit result, left-justified.
int ads1015_count(std::uint16_t conversion_register);

// The ADS1015 driver: every reading is one single-shot conversion of channel 0 at gain 1, read
// once the ready bit says it has ended. Waits go through the platform clock. Failures throw
// I2cError (bus) or Error (a conversion that never became ready).
class Ads1015 {
 public:
  // Opens `bus`; the converter itself is first spoken to by the first reading.
  Ads1015(I2c& i2c, int bus, std::uint8_t address);

  int read_channel0();

 private:
  std::uint16_t read_register(std::uint8_t pointer);

  std::unique_ptr<I2cBus> bus_;
  std::uint8_t address_;
};

}  // namespace damvex
