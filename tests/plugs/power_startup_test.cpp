/*
 * Checks the parts of the power start that do not depend on plugs: room monitor, converter and
 * fixed power. The fixture lays down a detection marker, a last switch-off time and a calibration
 * file, and each test shows which of them the start uses, rewrites, removes or ignores. Setting 11
 * has to be set before init_leistungsmessung_startup runs, since it selects the path.
 */
#include <gtest/gtest.h>

#include "controller/switching/device_off.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/settings/settings.hpp"
#include "platform/fake/fake_ads1015.hpp"
#include "plugs/plug_startup.hpp"
#include "plugs/plug_switching.hpp"
#include "support/lifecycle_fixture.hpp"

namespace damvex {
namespace {

class PowerStartup : public testing::LifecycleTest {
 protected:
  PowerStartup() {
    // A recognisable old content, so the tests can tell a marker that was left untouched from one
    // that was rewritten or deleted.
    root.write("/var/www/html/damvex_adwandler_detect.dat", "alt");
    root.write("/var/www/html/device_off.dat", "2026-03-10T15:20:30+01:00");
    root.write("/var/www/html/leistungskalibrierung.dat", "Eich_Last,180\nEich_Amplitude,300\n");
  }
  void setting_11(int watt) {
    change_settings([watt](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = watt; });
  }
};

TEST_F(PowerStartup, ARoomMonitorSuppressesTheGraphsAndAsksNoMeter) {
  setting_11(0);
  // A working converter is present on purpose: zero conversions then shows that it was not asked,
  // rather than that there was none.
  FakeAds1015& adc = root.i2c().add<FakeAds1015>();
  init_leistungsmessung_startup();
  const std::string text = "Kein Luftentfeuchter konfiguriert. Der Betrieb erfolgt als Raummonitor.";
  EXPECT_EQ(root.read("/var/www/html/grafik_wasserdampf.deny"), text);
  EXPECT_EQ(root.read("/var/www/html/grafik_energie.deny"), text);
  EXPECT_NE(bootlog().find(text), std::string::npos);
  EXPECT_EQ(root.read("/var/www/html/damvex_adwandler_detect.dat"), "alt");
  EXPECT_EQ(adc.conversions(), 0);
  EXPECT_FALSE(ad_sensor_detect.load());
  EXPECT_EQ(relais_schaltzeit.load(), 0);
}

TEST_F(PowerStartup, AnAnsweringConverterMeasuresWithItsCalibration) {
  // An answering converter is used for a fixed power and for plug mode alike, so both values must
  // give the same result.
  for (const int watt : {175, 6000}) {
    SCOPED_TRACE(watt);
    setting_11(watt);
    root.i2c().add<FakeAds1015>();
    init_leistungsmessung_startup();
    EXPECT_TRUE(ad_sensor_detect.load());
    EXPECT_EQ(root.read("/var/www/html/damvex_adwandler_detect.dat"), "Ersteinrichtung des Quarnivo erfolgt.");
    EXPECT_NE(bootlog().find("AD-Wandler: interner Sensor zur Ueberwachung und Leistungsmessung erkannt."),
              std::string::npos);
    EXPECT_NE(bootlog().find("Kalibrierung der Luftentfeuchterleistung eingelesen."), std::string::npos);
    EXPECT_EQ(eich_last, 180);
    EXPECT_EQ(eich_amplitude, 300);
    // The switch-off time is kept as minutes of the day: 15:20:30 gives 15 * 60 + 20 = 920, and
    // the seconds are dropped.
    EXPECT_EQ(relais_schaltzeit.load(), 15 * 60 + 20);
    EXPECT_TRUE(relais_device_off_dt.get().has_value());
    // Cleared so that the second round must restore the 920 itself and cannot pass on the value
    // from the first.
    relais_schaltzeit = 0;
  }
}

TEST_F(PowerStartup, WithoutAConverterAFixedPowerStillRestoresTheLastSwitchOff) {
  setting_11(175);
  init_leistungsmessung_startup();
  EXPECT_FALSE(ad_sensor_detect.load());
  // The fixture created this marker, so its absence means that the start removed it after finding
  // no converter.
  EXPECT_FALSE(root.exists("/var/www/html/damvex_adwandler_detect.dat"));
  // The calibration file exists in this test too, but its values are not taken over without a
  // converter, whereas the switch-off time is restored either way.
  EXPECT_EQ(eich_last, eich_last_default);
  EXPECT_EQ(relais_schaltzeit.load(), 15 * 60 + 20);
}

}  // namespace
}  // namespace damvex
