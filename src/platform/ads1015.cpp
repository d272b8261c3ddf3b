/*
 * Measures channel 0 with one single-shot conversion: the config word starts it, the config
 * register is polled after each sleep until its ready bit is set, and the conversion register is
 * read only then.
 */
#include "platform/ads1015.hpp"

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace damvex {

int ads1015_count(std::uint16_t conversion_register) {
  // The signed cast makes the shift keep the sign: 0x10F0 gives 271, and 0xFFF0 becomes -16, then
  // -1.
  return static_cast<std::int16_t>(conversion_register) >> 4;
}

Ads1015::Ads1015(I2c& i2c, int bus, std::uint8_t address) : bus_(i2c.open(bus)), address_(address) {}

std::uint16_t Ads1015::read_register(std::uint8_t pointer) {
  const std::uint8_t cmd[] = {pointer};
  const I2cBytes answer = bus_->write_read(address_, cmd, 2);
  return static_cast<std::uint16_t>(answer[0] << 8 | answer[1]);
}

int Ads1015::read_channel0() {
  const std::uint8_t start[] = {ads1015_config_register, ads1015_config_single_ain0_gain1 >> 8,
                                ads1015_config_single_ain0_gain1 & 0xFF};
  bus_->write(address_, start);
  for (int check = 0; check < ads1015_ready_checks; ++check) {
    platform().clock.sleep(ads1015_conversion_time_s);
    if ((read_register(ads1015_config_register) & ads1015_os_bit) != 0) {
      return ads1015_count(read_register(ads1015_conversion_register));
    }
  }
  throw Error(fmt::format("ADS1015 0x{:02x}: conversion not ready", address_));
}

}  // namespace damvex
