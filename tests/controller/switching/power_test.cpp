/*
 * Checks how the dehumidifier's watts are obtained, what is derived from them and how the power
 * calibration changes their scale, all on a fake clock, bus, file tree and relay pin. The minute
 * step takes its watts from the current sensor, the plugs' samples or the fixed setting, and hands
 * them to the per-minute array, the display texts, the energy counter and the tank tracker. A
 * calibration goes from a start to a save, an abort or a time-out, and the tests compare pin,
 * flag, settings and files afterwards. Much of this state is global, so a test sets the inputs it
 * depends on before the call, and table-driven tests measure growth where a counter or file runs
 * on from case to case.
 */
#include "controller/switching/power.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "controller/climate/climate_alarms.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/numbers.hpp"
#include "platform/ads1015.hpp"
#include "platform/errors.hpp"
#include "platform/fake/fake_ads1015.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/plug_switching.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/tank_log.hpp"
#include "support/checked.hpp"
#include "tank/tank_services.hpp"

namespace damvex {
namespace {


// A device at 14:05 with the relay off, a tank tracker, and a current sensor on the bus.
class Power : public testing::LifecycleTest {
 protected:
  // Index of 14:05 in the arrays that hold one slot per minute of the day: 14 * 60 + 5 = 845.
  static constexpr int minute_1405 = 14 * 60 + 5;

  // The clock has to be set before update_localtime_pass takes over its time, because the minute
  // step works on the slot of the current local minute. The 21.5 and 9.25 put into that slot come
  // back later as temp_c and abs_humidity_gm3 of the tank minute. The tracker already exists here,
  // since member initialisers run before the constructor body.
  Power() {
    root.clock().set_local("2026-03-10 14:05:00");
    update_localtime_pass(platform().clock.wall());
    set_wassertank_tracker(tracker, IncrementParams{});
    sensor_temperatur = 20.0;
    sensor_luftfeuchtigkeit = 50.0;
    dhtSensorTemperatur[minute_1405] = 21.5;
    mittelwert_wassergehalt[minute_1405] = 9.25;
  }
  // The flag is global and outlives the fixture. A test may end with a calibration still running,
  // and the next start would then be refused as "läuft bereits".
  ~Power() override { laufende_leistungskalibrierung = false; }

  // The lines of the cycle's raw minute file: one per minute handed to the tracker.
  std::vector<nlohmann::ordered_json> tank_minutes() const {
    std::vector<nlohmann::ordered_json> minutes;
    const std::string path = tracker->_raw_cycle_path();
    // Before the first minute is handed over there may be no file yet. That counts as zero
    // minutes, so callers can take the size before and after a step without a special case.
    if (!std::filesystem::exists(path)) {
      return minutes;
    }
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      minutes.push_back(parse_json(line));
    }
    return minutes;
  }
  std::size_t tank_checkpoints() const { return testing::tank_events(root, "checkpoint").size(); }
  Level pin() { return *root.gpio().level(relais_gpio); }
  // Changes the slot of 14:05 only, which is the one in force while the clock stays within that
  // minute.
  void table(bool on) { schalttabelle_inminuten[minute_1405] = on ? 1 : 0; }
  void setting_11(int watt) {
    change_settings([watt](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = watt; });
  }
  std::string calibration_file() const { return root.read("/var/www/html/leistungskalibrierung.dat"); }

  FakeAds1015& adc = root.i2c().add<FakeAds1015>();
  std::shared_ptr<FillScoreTracker> tracker = testing::capturing_tracker(root);
};

// One pass of the sensor read is 25 conversions. A single sample in the middle carries the high
// value, so the amplitude of the pass is high - low: 800 and 803 give 3.
std::vector<int> pass_of(int low, int high) {
  std::vector<int> counts(25, low);
  counts[12] = high;
  return counts;
}

// The 12-bit count sits in the upper bits of the 16-bit register, so it is the signed register
// value divided by 16: 0x7FF0 becomes 0x7FF = 2047, and 0xFFF0 is -16, which becomes -1. The sign
// has to survive the shift.
TEST(Ads1015Driver, StartsOneSingleShotOfChannelZeroAndReadsTheSignedCount) {
  EXPECT_EQ(ads1015_count(0x7FF0), 2047);
  EXPECT_EQ(ads1015_count(0x8000), -2048);
  EXPECT_EQ(ads1015_count(0x0010), 1);
  EXPECT_EQ(ads1015_count(0xFFF0), -1);
}

// Watts are amplitude * 173 / 271, rounded: 300 gives 191.5 and so 192, 3 gives 1.9 and so 2. An
// amplitude of 3 is sampled again, up to five passes, while 0, 1 and 300 are accepted after the
// first.
TEST_F(Power, TheSensorReadSettlesOnItsAmplitudeWithinFivePasses) {
  struct Case {
    const char* name;
    std::vector<int> script;
    int amplitude;  // of the swing after the script
    int conversions;
    int watts;
  };
  // The two passes have amplitude 3 each, but together they span 800 to 808. The combined
  // amplitude 8 ends the read after 50 conversions and gives 8 * 173 / 271 = 5.1, so 5 W. Judged
  // by the second pass alone, the read would go on.
  std::vector<int> two_passes = pass_of(800, 803);
  const std::vector<int> second = pass_of(805, 808);
  two_passes.insert(two_passes.end(), second.begin(), second.end());
  const Case cases[] = {
      {"amplitude 1 settles at once", pass_of(800, 801), 0, 25, 1},
      {"3 samples again and combines the extremes of both passes", two_passes, 0, 50, 5},
      {"an amplitude that stays at 3 ends after the fifth pass", {}, 3, 125, 2},
      {"300 counts at 173 W per 271 counts", {}, 300, 25, 192},
      {"nothing flowing reads 0 W", {}, 0, 25, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adc.script(c.script);
    adc.set_amplitude(c.amplitude);
    // The fake counts conversions over its whole life, so each case compares with the count before
    // its own read.
    const int before = adc.conversions();
    const double t0 = platform().clock.monotonic();
    EXPECT_EQ(aktuelle_scheinleistung_va(), c.watts);
    EXPECT_EQ(adc.conversions() - before, c.conversions);
    const int passes = c.conversions / 25;
    // A pass takes at least 0.2 s and there is a pause of at least 0.5 s between passes, so five
    // passes need 5 * 0.2 + 4 * 0.5 = 3.0 s on the fake clock.
    EXPECT_GE(platform().clock.monotonic() - t0, passes * 0.2 + (passes - 1) * 0.5);
  }
  // Covers the conversions of all cases at once. ASSERT stops at the first deviating value instead
  // of repeating the failure for each conversion.
  for (std::uint16_t config : adc.configs_written()) {
    ASSERT_EQ(config, 0xC383);
  }
}

// Keeps "no reading" apart from "nothing flowing": a failure is -1, while 0 is a real measurement.
// The amplitude of 300 is set first so that a read that got through would show up as 192 W.
TEST_F(Power, AConverterThatCannotBeReadGivesMinusOne) {
  adc.set_amplitude(300);
  adc.set_fault(I2cFault::bus_error);
  EXPECT_EQ(aktuelle_scheinleistung_va(), -1);
  adc.set_fault(I2cFault::absent);
  EXPECT_EQ(aktuelle_scheinleistung_va(), -1);
  root.i2c().detach(FakeAds1015::default_address);
  EXPECT_EQ(aktuelle_scheinleistung_va(), -1);
}

// A failed measurement still produces a tank minute with power_w -1, but adds nothing to the
// energy counter. It also doesn't fall back to setting 11: the failing case expects -1 although
// 175 is set. The tracker's limits show in the same cases: on from 5 W, compressing from 80 W, so
// 2 W is neither and 90 W is both.
TEST_F(Power, CurrentSensorAndFixedPowerFeedEveryOnMinute) {
  struct Case {
    const char* name;
    bool sensor;
    int amplitude;  // -1: the converter fails
    int fixed;
    int watt;
    const char* text;
    std::int64_t energy_added;
  };
  const Case cases[] = {
      {"current sensor", true, 300, 175, 192, "&sim; 192 W", 192},
      {"current sensor, small load", true, 3, 175, 2, "< 5 W", 2},
      {"current sensor failing", true, -1, 175, -1, "<font color=\"red\">Fehler</font>", 0},
      {"fixed power", false, 0, 90, 90, "&sim; 090 W", 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ad_sensor_detect = c.sensor;
    setting_11(c.fixed);
    // The fault stays set on the fake until replaced, so each case sets it either way. The
    // amplitude -1 is only a marker for failure and is raised to 0 before it reaches the fake.
    adc.set_fault(c.amplitude < 0 ? I2cFault::bus_error : I2cFault::none);
    adc.set_amplitude(std::max(c.amplitude, 0));
    relais_status = true;
    const std::size_t minutes = tank_minutes().size();
    const std::size_t checkpoints = tank_checkpoints();
    // The energy counter and the tank files grow from case to case, so the checks below use
    // differences.
    const std::int64_t energy = leistungsaufnahme_entfeuchter_gesamt_wattminuten;
    power_minute_step(taupunkt_alarm.load());
    EXPECT_EQ(messung_leistungsaufnahme_entfeuchter_watt[minute_1405], c.watt);
    EXPECT_EQ(messung_leistungsaufnahme_entfeuchter_watt_html, c.text);
    EXPECT_EQ(leistungsaufnahme_entfeuchter_gesamt_wattminuten - energy, c.energy_added);
    const std::vector<nlohmann::ordered_json> all = tank_minutes();
    ASSERT_EQ(all.size() - minutes, 1U);
    const nlohmann::ordered_json& minute = all.back();
    EXPECT_EQ(minute["power_w"], static_cast<double>(c.watt));
    EXPECT_EQ(minute["is_on"], c.watt >= 5);
    EXPECT_EQ(minute["is_compressing"], c.watt >= 80);
    EXPECT_EQ(minute["temp_c"], 21.5);
    EXPECT_EQ(minute["abs_humidity_gm3"], 9.25);
    // Both numbers go through the same JSON formatting, so the comparison is of the digits as
    // written. Below 5 W the increment has to be 0, which includes the failed reading of -1.
    EXPECT_EQ(json_text(minute["raw_increment"]),
              json_text(c.watt >= 5 ? calc_entfeuchtungsleistung_minute_score_increment(21.5, 9.25, c.watt) : 0.0));
    // The first minute after the start is due for its checkpoint: the state has none yet.
    EXPECT_EQ(tank_checkpoints() - checkpoints, minutes == 0 ? 1U : 0U);
  }
  SCOPED_TRACE("relay off");
  // With the relay off the step stores 0 W and "n/v" and hands no minute to the tracker. The last
  // case left a fixed power of 90 W in force, so the 0 comes from the relay state.
  relais_status = false;
  const std::size_t minutes = tank_minutes().size();
  power_minute_step(taupunkt_alarm.load());
  EXPECT_EQ(messung_leistungsaufnahme_entfeuchter_watt[minute_1405], 0);
  EXPECT_EQ(messung_leistungsaufnahme_entfeuchter_watt_html, "n/v");
  EXPECT_EQ(tank_minutes().size(), minutes);
}

// A Standard sample counts only once the switch-on is confirmed and only if it was taken after
// that. Dew-point plugs matter only during the dew-point alarm, where both groups are added: 230 +
// 40 = 270 W. The tank minute depends on the Standard sample alone, so it is still written when
// the dew-point part is missing and the total is -1.
TEST_F(Power, PlugPowerCountsOnlyConfirmedSamplesOfTheGroupsThatMatter) {
  enum class Sample { none, before_confirmation, after_confirmation };
  struct Case {
    const char* name;
    bool standard;
    bool tp;
    bool confirmed;  // else "pending"
    Sample std_sample;
    int tp_sample;  // -1: none
    bool alarm;
    bool std_comm;
    bool tp_comm;
    int watt;
    const char* text;
    bool tank_minute;
  };
  // Both a missing sample and lost communication store -1. Only the text tells them apart: "< 5 W"
  // for the first, this one for the second.
  const char* fehler = "<font color=\"red\">Fehler</font>";
  const Case cases[] = {
      {"pending switch", true, false, false, Sample::after_confirmation, -1, false, true, true, -1, "< 5 W", false},
      {"confirmed, a sample after it", true, false, true, Sample::after_confirmation, -1, false, true, true, 230,
       "&sim; 230 W", true},
      {"a sample before the confirmation is ignored", true, false, true, Sample::before_confirmation, -1, false,
       true, true, -1, "< 5 W", false},
      {"no Standard communication", true, false, true, Sample::after_confirmation, -1, false, false, true, -1, fehler,
       false},
      {"dew-point plugs without alarm: the Standard sample alone", true, true, true, Sample::after_confirmation, 40,
       false, true, true, 230, "&sim; 230 W", true},
      {"dew-point alarm: both samples", true, true, true, Sample::after_confirmation, 40, true, true, true, 270,
       "&sim; 270 W", true},
      {"dew-point alarm without a dew-point sample", true, true, true, Sample::after_confirmation, -1, true, true,
       true, -1, "< 5 W", true},
      {"dew-point alarm, no dew-point communication", true, true, true, Sample::after_confirmation, 40, true, true,
       false, -1, fehler, true},
      {"dew-point plugs only, alarm", false, true, false, Sample::none, 40, true, true, true, 40, "&sim; 040 W",
       false},
      {"dew-point plugs only, no alarm", false, true, false, Sample::none, -1, false, false, false, 0, "< 5 W",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ad_sensor_detect = false;
    ble_sensor_detect = c.standard;
    ble_sensor_tp_detect = c.tp;
    taupunkt_alarm = c.alarm;
    ble_communication_status = c.std_comm;
    ble_tp_communication_status = c.tp_comm;
    // Only the dew-point history is emptied by hand. The Standard samples of earlier cases have to
    // drop out through the new switch request: the case with a sample before the confirmation
    // would read 230 W if the one from the case before still counted.
    ble_power_hist_clear("tp");
    standard_ble_mark_on_requested();
    if (c.std_sample == Sample::before_confirmation) {
      ble_power_hist_add("std", 230);
      // Time has to pass between the sample and the confirmation, and again before a later sample.
      // With equal time stamps the order under test would be undefined.
      root.clock().advance(2.0);
    }
    if (c.confirmed) {
      standard_ble_mark_switch_result("on", true);
    }
    root.clock().advance(1.0);
    if (c.std_sample == Sample::after_confirmation) {
      ble_power_hist_add("std", 230);
    }
    if (c.tp_sample >= 0) {
      ble_power_hist_add("tp", c.tp_sample);
    }
    relais_status = true;
    const std::size_t minutes = tank_minutes().size();
    power_minute_step(taupunkt_alarm.load());
    EXPECT_EQ(messung_leistungsaufnahme_entfeuchter_watt[minute_1405], c.watt);
    EXPECT_EQ(messung_leistungsaufnahme_entfeuchter_watt_html, c.text);
    const std::vector<nlohmann::ordered_json> after = tank_minutes();
    ASSERT_EQ(after.size() - minutes, c.tank_minute ? 1U : 0U);
    if (c.tank_minute) {
      // The tracker gets the Standard plugs' 230 W, also where the total is 270 or -1.
      EXPECT_EQ(after.back()["power_w"], 230.0);
    }
  }
  EXPECT_TRUE(logged("BLE Standard: Messung gesperrt, Schaltzustand=pending; Tank- und Störungsprüfung bleiben unbekannt"));
}

// The number of decimals shrinks as the energy grows: three at 2.999, two at 9.99, one from 10 on.
// It is picked before rounding, which is why 2.9996 appears as "3.000". The yearly figure is
// marked as a forecast until the measuring time reaches 525600 minutes, that is 365 * 24 * 60.
TEST_F(Power, TextsOfEnergyAverageAndForecast) {
  const std::pair<double, const char*> energy[] = {
      {2.999, "2.999 kWh"}, {2.9996, "3.000 kWh"}, {9.99, "9.99 kWh"}, {10, " 10.0 kWh"}, {1234.5, "1,234.5 kWh"}};
  for (const auto& [kwh, text] : energy) {
    EXPECT_EQ(energie_text(kwh), text) << kwh;
  }
  EXPECT_EQ(durchschnitt_text(1234.56), "&#8960; 1,234.6 W");
  EXPECT_EQ(durchschnitt_text(0), "&#8960; 0.0 W");
  EXPECT_EQ(prognose_text(5, 10), "5.00 kWh/a&nbsp;&nbsp;<small>(Prognose)</small>");
  EXPECT_EQ(prognose_text(1234.4, 525599), "1,234 kWh/a&nbsp;&nbsp;<small>(Prognose)</small>");
  EXPECT_EQ(prognose_text(1234.4, 525600), "&#8960; 1,234 kWh/a");

  SCOPED_TRACE("the minute step derives them from the counters");
  // The relay is off so that the step adds no watt-minutes to the counter set below. 10 kWh in
  // 6000 minutes, or 100 hours, is an average of 100 W, and 100 W over 8760 hours makes 876 kWh a
  // year.
  relais_status = false;
  leistungsaufnahme_entfeuchter_gesamt_wattminuten = 600000;  // 10 kWh
  messdauer_absolut_inminuten = 6000;
  power_minute_step(taupunkt_alarm.load());
  EXPECT_EQ(leistungsaufnahme_entfeuchter_gesamt_kwh_html, " 10.0 kWh");
  EXPECT_EQ(leistungsaufnahme_entfeuchter_durchschnitt_html, "&#8960; 100.0 W");
  EXPECT_EQ(leistungsaufnahme_entfeuchter_prognose_jahr_kwh_html, "876.00 kWh/a&nbsp;&nbsp;<small>(Prognose)</small>");
}

TEST_F(Power, CalibrationStartIsRefusedWhileOneRunsOrATankMeasurementIsOn) {
  tankmessung_sitzung.set(TankMeasurementSession{"preparing"});
  // The inner catch checks the message and throws again, so that EXPECT_THROW can check the type
  // as well. The refused start must leave no trace: the flag stays clear and the pin low.
  EXPECT_THROW(
      {
        try {
          action_power_calibration_start("r1", {});
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "Leistungskalibrierung während einer Tankmessung nicht möglich");
          throw;
        }
      },
      Error);
  EXPECT_FALSE(laufende_leistungskalibrierung.load());
  EXPECT_EQ(pin(), Level::low);
  tankmessung_sitzung.set(TankMeasurementSession{""});
  EXPECT_FALSE(action_power_calibration_start("r2", {}));
  EXPECT_TRUE(laufende_leistungskalibrierung.load());
  EXPECT_EQ(pin(), Level::high);
  EXPECT_TRUE(logged("[Action]: Leistungskalibrierung gestartet request_id=r2"));
  try {
    action_power_calibration_start("r3", {});
    // Reached only if the start didn't throw. Without it a wrongly accepted start would skip the
    // catch and the test would pass.
    ADD_FAILURE() << "a second start was accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Leistungskalibrierung läuft bereits");
  }
}

// The plugs measure in plug mode: a calibration's save would overwrite setting 11's 6000 with
// the measured watts and end the plug mode at the next start.
TEST_F(Power, CalibrationCommandsAreRefusedInPlugModeAndSetting11KeepsItsValue) {
  // Sensor and amplitude are set up so that a calibration could succeed, which leaves the plug
  // mode as the reason for the refusals.
  ad_sensor_detect = true;
  adc.set_amplitude(300);
  setting_11(leistung_ble_watt);
  // As a std::string it makes EXPECT_EQ compare the text of e.what() and not two pointers.
  const std::string refusal(kalibrierung_steckdosenbetrieb_text);
  try {
    action_power_calibration_start("p1", {});
    ADD_FAILURE() << "a start in plug mode was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), refusal);
  }
  EXPECT_FALSE(laufende_leistungskalibrierung.load());
  EXPECT_EQ(pin(), Level::low);
  // A calibration begun before the plug mode came in (a settings edit) ends at its save.
  setting_11(175);
  action_power_calibration_start("p2", {});
  setting_11(leistung_ble_watt);
  try {
    action_power_calibration_save("p2", {{"measured_watts", 180}});
    ADD_FAILURE() << "a save in plug mode was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), refusal);
  }
  // The refused save still ends the running calibration, but writes neither setting, file nor
  // scale.
  EXPECT_FALSE(laufende_leistungskalibrierung.load());
  EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, leistung_ble_watt);
  EXPECT_FALSE(root.exists("/var/www/html/leistungskalibrierung.dat"));
  EXPECT_EQ(std::make_pair(eich_last, eich_amplitude), std::make_pair(eich_last_default, eich_amplitude_default));
}

TEST_F(Power, SaveValuesOutsideTheRangeOrUnreadableEndTheCalibration) {
  ad_sensor_detect = true;
  adc.set_amplitude(300);
  // With the table off, the end of each calibration has to bring the pin back to low.
  table(false);
  struct Case {
    nlohmann::ordered_json payload;
    const char* refusal;  // none: accepted
    // The setting expected after the case. It carries over from case to case: the refused " -60 "
    // leaves the 450 of the case before it.
    int setting;
  };
  const char* range = "Kalibrierungsmesswert außerhalb des Bereichs 50 bis 2000 Watt";
  const char* invalid = "Ungültiger Kalibrierungsmesswert";
  const Case cases[] = {
      {{{"measured_watts", 49}}, range, 175},
      {{{"measured_watts", 2001}}, range, 175},
      {{{"measured_watts", "abc"}}, invalid, 175},
      {nlohmann::ordered_json::object(), invalid, 175},
      {{{"measured_watts", true}}, invalid, 175},
      {{{"measured_watts", "1e3"}}, invalid, 175},
      {{{"measured_watts", 50}}, nullptr, 50},
      {{{"measured_watts", 2000}}, nullptr, 2000},
      {{{"measured_watts", 450.9}}, nullptr, 450},
      {{{"measured_watts", " -60 "}}, range, 450},
      {{{"measured_watts", " 180 "}}, nullptr, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // Each case needs its own start, because a refused save ends the calibration just as an
    // accepted one does.
    action_power_calibration_start("s", {});
    try {
      action_power_calibration_save("s", c.payload);
      EXPECT_EQ(c.refusal, nullptr) << "accepted";
    } catch (const Error& e) {
      // An unexpected refusal stops the test here and prints its message, before the null pointer
      // is used as the expected text.
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.refusal);
    }
    EXPECT_FALSE(laufende_leistungskalibrierung.load());
    EXPECT_EQ(pin(), Level::low);
    EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, c.setting);
    if (c.refusal == nullptr) {
      EXPECT_EQ(eich_last, c.setting);
      EXPECT_EQ(eich_amplitude, 300);
      EXPECT_EQ(calibration_file(), "Eich_Last," + std::to_string(c.setting) + "\nEich_Amplitude,300\n");
      EXPECT_TRUE(logged("[Action]: Leistungskalibrierung gespeichert watt=" + std::to_string(c.setting) +
                         " request_id=s"));
    }
  }
  // The last case has ended its calibration, so this save has nothing to act on.
  try {
    action_power_calibration_save("late", {{"measured_watts", 180}});
    ADD_FAILURE() << "a save without a calibration was accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Keine laufende Leistungskalibrierung");
  }
  EXPECT_NE(bootlog().find("Kalibrierung der Luftentfeuchterleistung mit 180W erfolgt."), std::string::npos);
}

TEST_F(Power, TheHoldKeepsThePinHighUntilTheTimeOutEndsTheCalibration) {
  table(true);
  // Together with the table slot being on, this sets up the switch-on that is expected once the
  // calibration lets go of the pin.
  relais_status_alt = false;
  action_power_calibration_start("t", {});
  const double start = platform().clock.monotonic();
  // One second short of the limit the tick must leave the calibration running; the further second
  // then reaches the limit, which already counts as timed out.
  root.clock().advance(timeout_kalibrierung - 1);
  leistungskalibrierung_tick();
  EXPECT_TRUE(laufende_leistungskalibrierung.load());
  root.clock().advance(1);
  leistungskalibrierung_tick();
  EXPECT_FALSE(laufende_leistungskalibrierung.load());
  EXPECT_EQ(leistungskalibrierung_start_monotonic, 0.0);
  EXPECT_GE(platform().clock.monotonic() - start, timeout_kalibrierung);
  EXPECT_TRUE(logged("[Action]: Leistungskalibrierung wegen Timeout abgebrochen"));
  // The table wants the dehumidifier on: a fresh switch-on.
  EXPECT_EQ(pin(), Level::high);
  EXPECT_TRUE(relais_status.load());
  EXPECT_TRUE(logged("Entfeuchter wurde eingeschaltet"));
}

TEST_F(Power, AnAbortAfterOnMinutesLeavesTheOwnersCalibrationAlone) {
  ad_sensor_detect = true;
  // The main file and the backup hold different values, so that writing, rotating or restoring
  // either of them would show in the comparison after the abort.
  root.write("/var/www/html/leistungskalibrierung.dat", "Eich_Last,173\nEich_Amplitude,271\n");
  root.write("/var/www/html/leistungskalibrierung.bak", "Eich_Last,160\nEich_Amplitude,250\n");
  table(true);
  adc.set_amplitude(300);
  action_power_calibration_start("a", {});
  // While a calibration runs, a minute is booked with the watts of setting 11. The sensor's
  // amplitude of 300 would give 192 W instead of 175.
  for (int minute = 0; minute < 3; ++minute) {
    relais_status = true;
    power_minute_step(taupunkt_alarm.load());
    EXPECT_EQ(messung_leistungsaufnahme_entfeuchter_watt[minute_1405], 175);  // the setting's watts
  }
  action_power_calibration_abort("a", {});
  EXPECT_FALSE(laufende_leistungskalibrierung.load());
  EXPECT_EQ(eich_last, 173);
  EXPECT_EQ(eich_amplitude, 271);
  EXPECT_EQ(calibration_file(), "Eich_Last,173\nEich_Amplitude,271\n");
  EXPECT_EQ(root.read("/var/www/html/leistungskalibrierung.bak"), "Eich_Last,160\nEich_Amplitude,250\n");
  EXPECT_TRUE(logged("[Action]: Leistungskalibrierung abgebrochen request_id=a"));
  // No calibration is running any more. An abort is accepted all the same and logged, unlike a
  // save, which throws in that state.
  action_power_calibration_abort("b", {});
  EXPECT_TRUE(logged("[Action]: Leistungskalibrierung abgebrochen request_id=b"));
}

// The stored amplitude is the divisor when counts are turned into watts, so a calibration at 0
// would leave no usable scale. The 180 W are within the range, yet the save is refused before
// anything is written: setting, main file and backup stay as they were and no mail is queued. The
// calibration itself still ends.
TEST_F(Power, ASaveWithoutAnAmplitudeRefusesAndChangesNothing) {
  ad_sensor_detect = true;
  root.write("/var/www/html/leistungskalibrierung.dat", "Eich_Last,173\nEich_Amplitude,271\n");
  table(false);
  adc.set_amplitude(0);
  action_power_calibration_start("z", {});
  try {
    action_power_calibration_save("z", {{"measured_watts", 180}});
    ADD_FAILURE() << "a save at amplitude 0 was accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Kalibrierung fehlgeschlagen: kein gueltiger Messwert des Stromsensors");
  }
  EXPECT_FALSE(laufende_leistungskalibrierung.load());
  EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 175);
  EXPECT_EQ(eich_amplitude, 271);
  EXPECT_EQ(calibration_file(), "Eich_Last,173\nEich_Amplitude,271\n");
  EXPECT_FALSE(root.exists("/var/www/html/leistungskalibrierung.bak"));
  EXPECT_TRUE(root.queued_mails().empty());
}

TEST_F(Power, AnEndWithTheTableOffSwitchesOffFully) {
  table(false);
  ad_sensor_detect = true;
  adc.set_amplitude(300);
  mail_device();
  // Writes the config once before the calibration. The search for "180" at the end is meant for
  // the copy the save writes with the new setting.
  write_json_config("nomail");
  action_power_calibration_start("o", {});
  // Set after the start, so that the end of the calibration finds the relay flag on and has a real
  // switch-off to carry out, with its marker file, tank event and mail.
  relais_status = true;
  action_power_calibration_save("o", {{"measured_watts", 180}});
  EXPECT_EQ(pin(), Level::low);
  EXPECT_FALSE(relais_status.load());
  EXPECT_FALSE(relais_status_alt.load());
  EXPECT_TRUE(root.exists("/var/www/html/device_off.dat"));
  EXPECT_EQ(testing::last_of(testing::tank_event_types(root)), "dehu_off");
  EXPECT_EQ(sperrzeit_feuchtigkeitseintrag.load(), 20);
  EXPECT_EQ(root.queued_mails().size(), 1U);
  EXPECT_NE(root.read("/var/www/html/damvex_config_json.dat").find("\"180\""), std::string::npos);
}

// A file counts only as a whole: if one of its two values is bad, both come from the backup, and
// if that is bad too, both are the defaults 173 and 271. With 180 and 0 in the main file the
// result is therefore 160 and 250, not 180 and 250. Values are taken by position: the first line
// with a comma gives the power, the next the amplitude, each from the second field with spaces
// trimmed.
TEST_F(Power, TheCalibrationFileReaderFallsBackToItsBackupThenToTheDefaults) {
  struct Case {
    const char* name;
    const char* dat;  // none: no file
    const char* bak;
    int last;
    int amplitude;
  };
  const Case cases[] = {
      {"the main file", "Eich_Last,180\nEich_Amplitude,300\n", "Eich_Last,160\nEich_Amplitude,250\n", 180, 300},
      {"labels are ignored, short lines skipped", "x\nfoo,181, 7\n\nbar, 301 \n", nullptr, 181, 301},
      {"a decimal power falls back to the backup", "Eich_Last,173.0\nEich_Amplitude,271\n",
       "Eich_Last,160\nEich_Amplitude,250\n", 160, 250},
      {"an amplitude of 0 falls back to the backup", "Eich_Last,180\nEich_Amplitude,0\n",
       "Eich_Last,160\nEich_Amplitude,250\n", 160, 250},
      {"a power of 0 W falls back to the backup", "Eich_Last,0\nEich_Amplitude,271\n",
       "Eich_Last,160\nEich_Amplitude,250\n", 160, 250},
      {"a power past any load falls back to the defaults", "Eich_Last,2147483647\nEich_Amplitude,271\n",
       "Eich_Last,2001\nEich_Amplitude,271\n", 173, 271},
      {"the ends of the save's range", "Eich_Last,50\nEich_Amplitude,2\n", nullptr, 50, 2},
      {"an amplitude of 1 falls back to the backup", "Eich_Last,2000\nEich_Amplitude,1\n",
       "Eich_Last,2000\nEich_Amplitude,4000\n", 2000, 4000},
      {"only the backup", nullptr, "Eich_Last,160\nEich_Amplitude,250\n", 160, 250},
      {"one value and no backup: the defaults", "Eich_Last,180\n", nullptr, 173, 271},
      {"neither file", nullptr, nullptr, 173, 271},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The values are global, so they are reset before each read. Otherwise the result of the case
    // before could pass for the expected defaults.
    eich_last = eich_last_default;
    eich_amplitude = eich_amplitude_default;
    // A null entry in the table means that the file doesn't exist, so both are deleted first. The
    // return value is ignored because there may be nothing to delete.
    std::remove(root.path("/var/www/html/leistungskalibrierung.dat").c_str());
    std::remove(root.path("/var/www/html/leistungskalibrierung.bak").c_str());
    if (c.dat != nullptr) {
      root.write("/var/www/html/leistungskalibrierung.dat", c.dat);
    }
    if (c.bak != nullptr) {
      root.write("/var/www/html/leistungskalibrierung.bak", c.bak);
    }
    readfile_leistungskalibrierung();
    EXPECT_EQ(eich_last, c.last);
    EXPECT_EQ(eich_amplitude, c.amplitude);
  }
  // The error log collects the lines of all cases, so it is searched once after the loop.
  // 2147483647 is the largest signed 32-bit value: it can still be read as a number, and it is the
  // range check that turns it away.
  EXPECT_NE(root.read("/var/www/html/damvex_err.log").find("hat nicht genau 2 Werte."), std::string::npos);
  EXPECT_NE(root.read("/var/www/html/damvex_err.log").find("Leistung 2147483647 W ausserhalb"), std::string::npos);
}

}  // namespace
}  // namespace damvex
