// The power calibration's web commands as a command file's payload brings them: a start, then a
// save with whatever `measured_watts` the payload holds. The first byte chooses the device: bit 0
// plug mode (setting 11 at 6000), bit 1 a current sensor on the bus and its amplitude from the
// byte's upper bits. Whatever comes, the calibration ends, setting 11 is the measured power of the
// save's range or the value it had, the plug mode stays, and a calibration file written reads back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/switching/power.hpp"
#include "controller/switching/relay.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "platform/errors.hpp"
#include "platform/fake/fake_ads1015.hpp"
#include "plugs/plug_switching.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

FakeAds1015& converter() {
  static FakeAds1015& adc = FuzzRoot::get().fake().i2c.add<FakeAds1015>();
  return adc;
}

// The payload of the save: the text as a JSON document, else as the text of `measured_watts`.
nlohmann::ordered_json payload_of(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const nlohmann::json::exception&) {
    return {{"measured_watts", repair_utf8(text)}};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  root.fake().gpio.setup_output(relais_gpio, Level::low);
  const bool plug_mode = (data[0] & 1) != 0;
  ad_sensor_detect = (data[0] & 2) != 0;
  converter().set_amplitude(data[0] >> 2);
  const int setting_before = plug_mode ? leistung_ble_watt : 175;
  change_settings([setting_before](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = setting_before; });
  eich_last = eich_last_default;
  eich_amplitude = eich_amplitude_default;
  laufende_leistungskalibrierung = false;
  const nlohmann::ordered_json payload = payload_of(as_text(data + 1, size - 1));

  no_exception_escapes("calibration_commands", [&] {
    bool started = false;
    std::string refusal;
    try {
      action_power_calibration_start("fuzz", {});
      started = true;
    } catch (const Error& e) {
      refusal = e.what();
    }
    if (started == plug_mode) {
      fuzz_fail(plug_mode ? "a calibration started in plug mode" : "a calibration did not start: " + refusal);
    }
    try {
      action_power_calibration_save("fuzz", payload);
    } catch (const Error&) {
    }
  });
  if (laufende_leistungskalibrierung.load()) {
    fuzz_fail("the save left the calibration running");
  }
  const int setting = settings()->leistungsaufnahme_entfeuchter_watt;
  if (setting != setting_before && (plug_mode || setting < 50 || setting > 2000)) {
    fuzz_fail("setting 11 became " + std::to_string(setting));
  }
  if (const std::optional<std::string> file = root.read("/var/www/html/leistungskalibrierung.dat")) {
    try {
      if (parse_leistungskalibrierung(*file, "leistungskalibrierung.dat") != std::pair{eich_last, eich_amplitude}) {
        fuzz_fail("the calibration file is not the pair in effect");
      }
    } catch (const Error& e) {
      fuzz_fail(std::string("the written calibration file is refused: ") + e.what());
    }
  }
  ad_sensor_detect = false;
  return 0;
}
