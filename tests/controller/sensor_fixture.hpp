#pragma once

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "controller/sensors/climate_sensors.hpp"
#include "controller/sensors/dht_iio.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/session_facts.hpp"
#include "platform/fake/fake_climate_sensors.hpp"
#include "support/lifecycle_fixture.hpp"

namespace damvex::testing {

// A DHT20 whose measurements fail as a plan says: the n-th trigger (counted from 1) is NACKed
// when `ok(n)` is false, so that the whole read fails.
class FlakyDht20 final : public I2cDeviceModel {
 public:
  static constexpr std::uint8_t default_address = 0x38;

  explicit FlakyDht20(std::function<bool(int)> ok) : ok_(std::move(ok)) {}
  bool on_write(std::span<const std::uint8_t> bytes, double now) override {
    if (bytes.size() == 3 && bytes[0] == 0xAC && !ok_(++triggers_)) {
      return false;
    }
    return sensor_.on_write(bytes, now);
  }
  std::optional<I2cBytes> on_read(std::size_t length, double now) override { return sensor_.on_read(length, now); }
  int triggers() const { return triggers_; }
  FakeDht20& sensor() { return sensor_; }

 private:
  std::function<bool(int)> ok_;
  std::atomic<int> triggers_{0};
  FakeDht20 sensor_;
};

// The sensor world of a test: the fake bus, a kernel DHT tree below the root, the settings of the
// sensor, and the shared climate values empty again.
class SensorTest : public LifecycleTest {
 protected:
  SensorTest() {
    usercontext.set("root");  // an automatic start: the journal, not the console
    sensor_temperatur = std::numeric_limits<double>::quiet_NaN();
    sensor_luftfeuchtigkeit = std::numeric_limits<double>::quiet_NaN();
  }

  static void set_type(int typ, double korrektur = 0.0) {
    change_settings([&](Settings& s) {
      s.dhtSensorTyp = typ;
      s.korrektur_luftfeuchtigkeit = korrektur;
    });
  }

  // A kernel DHT device directory with its `name` and, when given, the two value files.
  void dht_device(const std::string& dir, const std::string& name, const char* milli_t = nullptr,
                  const char* milli_h = nullptr) {
    const std::string base = "/sys/bus/iio/devices/" + dir + "/";
    root.write(base + "name", name);
    if (milli_t != nullptr) {
      root.write(base + "in_temp_input", milli_t);
    }
    if (milli_h != nullptr) {
      root.write(base + "in_humidityrelative_input", milli_h);
    }
  }

  std::string bootlog_text() const { return bootlog(); }
};

}  // namespace damvex::testing
