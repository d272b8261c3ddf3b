/*
 * Runs the sensor layer against fake I2C models, a fake kernel DHT tree and a scripted dtoverlay.
 * The lower tests call the read and identify functions through their tables, keyed by the type
 * number as text. The upper ones run check_sensor, which probes the configured type, searches the
 * other types if that fails, saves what it found and then logs a self-test. Results are read from
 * captured standard output, the boot log, the verbose log and the shared climate values, which the
 * fixture resets to NaN.
 */
#include "controller/sensors/climate_sensors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "controller/sensor_fixture.hpp"
#include "controller/sensors/climate_formulas.hpp"
#include "controller/sensors/sensor_polling.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/session_facts.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Sensors = SensorTest;

TEST_F(Sensors, I2cFramesDecodeFromRawZeroToFullScale) {
  struct Case {
    int typ;
    std::uint32_t raw_t;
    std::uint32_t raw_h;
    double t;
    double h;
  };
  // The middle rows show the scaling. For type 20 the raw values are parts of 2^20: 0x80000 is one
  // half, so 0.5 * 200 - 50 = 50 degrees, and 0x40000 is one quarter, so 25 %. For types 31 and 40
  // they are parts of 65535: 26214 is 0.4, so 0.4 * 175 - 45 = 25 degrees. The humidity is then 40
  // % for type 31, but 0.4 * 125 - 6 = 44 % for type 40.
  const Case cases[] = {
      {20, 0, 0, -50.0, 0.0},
      {20, 0x80000, 0x40000, 50.0, 25.0},
      {20, 0xFFFFF, 0xFFFFF, 149.99980926513672, 99.99990463256836},
      {31, 0, 0, -45.0, 0.0},
      {31, 26214, 26214, 25.0, 40.0},
      {31, 65535, 65535, 130.0, 100.0},
      {40, 0, 0, -45.0, 0.0},  // -6 % held at 0
      {40, 26214, 26214, 25.0, 44.0},
      {40, 65535, 65535, 130.0, 100.0},  // 119 % held at 100
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.typ << " raw " << c.raw_t << "/" << c.raw_h);
    // Both addresses are freed, so that no model from the case before answers in this one.
    root.i2c().detach(0x38);
    root.i2c().detach(0x44);
    ClimateSensorModel* model = nullptr;
    if (c.typ == 20) {
      model = &root.i2c().add<FakeDht20>();
    } else if (c.typ == 31) {
      model = &root.i2c().add<FakeSht31>();
    } else {
      model = &root.i2c().add<FakeSht40>();
    }
    model->set_raw(c.raw_t, c.raw_h);
    const ClimateReading r = sensor_read_functions.at(std::to_string(c.typ))();
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(*r.temperatur, c.t, 1e-9);
    EXPECT_NEAR(*r.luftfeuchtigkeit, c.h, 1e-9);
    // An indoor sensor fills only the indoor half of the reading.
    EXPECT_FALSE(r.temperatur_out || r.luftfeuchtigkeit_out);
    // The log shows values rounded to two decimals, so the full scale of type 20 appears as 150.0
    // degrees and 100.0 %.
    EXPECT_TRUE(logged("Abfrage " + sensor_label(c.typ) + ": Temperatur = " + float_text(p_round(c.t, 2)) +
                       ", Luftfeuchtigkeit = " + float_text(p_round(c.h, 2))))
        << verbose();
  }
}

TEST_F(Sensors, AFailedI2cReadGivesAnEmptyReadingAndItsLines) {
  struct Case {
    int typ;
    I2cFault fault;  // none: no device at all
  };
  const Case cases[] = {
      {40, I2cFault::bad_crc}, {40, I2cFault::absent}, {20, I2cFault::none}, {31, I2cFault::bus_error}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.typ << " fault " << static_cast<int>(c.fault));
    root.i2c().detach(0x38);
    root.i2c().detach(0x44);
    if (c.fault != I2cFault::none) {
      // The cast gives both branches the common base type, which the conditional needs to yield a
      // reference. Type 20 never gets here, because its only case has no device.
      ClimateSensorModel& m =
          c.typ == 40 ? static_cast<ClimateSensorModel&>(root.i2c().add<FakeSht40>()) : root.i2c().add<FakeSht31>();
      m.set_fault(c.fault);
    }
    // The log grows over the cases and type 40 occurs twice, so only the increase is checked.
    const int before = count_logged(sensor_label(c.typ) + " Fehler: ");
    const ClimateReading r = sensor_read_functions.at(std::to_string(c.typ))();
    EXPECT_FALSE(r.temperatur || r.luftfeuchtigkeit);
    EXPECT_EQ(count_logged(sensor_label(c.typ) + " Fehler: "), before + 1);
    // An empty reading is still logged, with 0.0 for both values. The error line before it is what
    // tells it from a measured zero.
    EXPECT_LT(logged_at(sensor_label(c.typ) + " Fehler: "),
              logged_at("Abfrage " + sensor_label(c.typ) + ": Temperatur = 0.0, Luftfeuchtigkeit = 0.0"));
    EXPECT_FALSE(sensor_identify_functions.at(std::to_string(c.typ))());
  }
  EXPECT_TRUE(logged("SHT40 Fehler: damvex::Error: SHT4x 0x44: CRC mismatch in the measurement")) << verbose();
}

TEST_F(Sensors, TheLabels) {
  EXPECT_EQ(sensor_label(11), "DHT11");
  EXPECT_EQ(sensor_label(29), "DHT29");
  EXPECT_EQ(sensor_label(31), "SHT31");
  EXPECT_EQ(sensor_label(40), "SHT40");
}

// The configured DHT22 fails its own probe (the overlay does not load at first), then the
// search finds the DHT under both its types and an SHT31; the last one found is taken.
TEST_F(Sensors, TheSearchTakesTheLastTypeFoundAndSavesIt) {
  set_type(22);
  change_settings([](Settings& s) { s.messdaten_tcp_port = 0; });
  // The handler stays registered in the fixture's runner after this body has ended, so it shares
  // ownership of the counter instead of referring to a local variable.
  auto overlay_calls = std::make_shared<int>(0);
  root.runner().on_call([this, overlay_calls](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    if (call.program() != "dtoverlay") {
      return std::nullopt;
    }
    // Three calls fail, and the fourth creates the kernel device. The search begins with type 11,
    // so the device is there in time for both DHT types.
    if (++*overlay_calls <= 3) {
      return FakeProcesses::Reply{.err = "* Failed to apply overlay", .rc = 1};
    }
    dht_device("iio:device0", "dht11@4\n", "21500\n", "45000\n");
    return FakeProcesses::Reply{};
  });
  root.i2c().add<FakeSht31>().set_climate(22.0, 48.0);

  ::testing::internal::CaptureStdout();
  check_sensor();
  const std::string journal = ::testing::internal::GetCapturedStdout();

  // The slots follow the search order 11, 20, 22, 29, 31, 40. One kernel device named dht11@4 sets
  // the slots of 11 and 22, because both types are read through it.
  EXPECT_EQ(sensor_list_installed, (std::array<bool, 6>{true, false, true, false, true, false}));
  const std::size_t found11 = journal.find("11 ist vorhanden");
  const std::size_t found22 = journal.find("22 ist vorhanden");
  const std::size_t found31 = journal.find("31 ist vorhanden");
  // find gives npos, the largest value, for a missing text. With found31 known to be a real
  // position, the two comparisons below also prove that the other two lines exist.
  ASSERT_NE(found31, std::string::npos) << journal;
  EXPECT_LT(found11, found22);
  EXPECT_LT(found22, found31);
  EXPECT_THAT(journal, Not(HasSubstr("20 ist vorhanden")));
  EXPECT_THAT(journal, HasSubstr("[ERROR] Sensor nicht gefunden"));
  EXPECT_THAT(journal, HasSubstr("[WARNING] suche Sensor, das dauert bis zu 20 Sekunden ..."));
  EXPECT_THAT(journal, HasSubstr("prüfe Sensor Typ: 29"));
  EXPECT_THAT(bootlog(), HasSubstr("beginne Sensorcheck mit konfiguriertem Typ DHT22"));
  EXPECT_THAT(bootlog(), HasSubstr("Sensor auf Typ SHT31 geaendert und in Konfigurationsdatei gesichert"));
  EXPECT_EQ(settings()->dhtSensorTyp, 31);
  // The configuration file keeps the type as a quoted string, while the settings hold it as a
  // number.
  EXPECT_THAT(root.read("/var/www/html/damvex_config_json.dat"), HasSubstr("\"31\""));
}

TEST_F(Sensors, WithoutAnySensorTheProgramStops) {
  set_type(20);
  change_settings([](Settings& s) { s.messdaten_tcp_port = 0; });
  root.runner().on("dtoverlay", {.err = "* Failed to apply overlay", .rc = 1});

  ::testing::internal::CaptureStdout();
  // check_sensor ends the program here instead of returning, so it runs inside a helper that hands
  // back the exit code.
  const std::optional<int> code = exit_code_of(check_sensor);
  const std::string journal = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(code, 0);
  EXPECT_EQ(sensor_list_installed, (std::array<bool, 6>{}));
  EXPECT_THAT(journal, HasSubstr("[CRITICAL] Keinen Sensor erkannt. Hardware pruefen!"));
  EXPECT_THAT(journal, HasSubstr("[CRITICAL] System angehalten. Manueller Neustart erforderlich."));
  EXPECT_LT(bootlog().find("Keinen Sensor erkannt. Hardware pruefen!"),
            bootlog().find("System angehalten. Manueller Neustart erforderlich."));
  // A failed search changes neither the setting nor the file: the configured type 20 remains for
  // the next start.
  EXPECT_EQ(settings()->dhtSensorTyp, 20);
  EXPECT_FALSE(root.exists("/var/www/html/damvex_config_json.dat"));
}

TEST_F(Sensors, TheSelfTestLogsTheRawReadingAndTheCorrectionOnlyWhenSet) {
  struct Case {
    double korrektur;
    const char* korrigiert;  // the second line, or none
  };
  // With a correction of 1.5 the measured 21.37 % becomes 21.37 + 1.5 = 22.87 %.
  const Case cases[] = {{0.0, nullptr}, {1.5, "Selbsttest - Temperatur: 21.0C, Luftfeuchtigkeit (korrigiert): 22.87%"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.korrektur);
    set_type(20, c.korrektur);
    root.i2c().detach(0x38);
    root.i2c().add<FakeDht20>().set_climate(21.0, 21.37);
    // Emptied for each case, so that lines of an earlier round can't satisfy or break the checks
    // on this one.
    root.write("/var/www/html/bootlog.log", "");

    ::testing::internal::CaptureStdout();
    check_sensor();
    const std::string journal = ::testing::internal::GetCapturedStdout();
    // The threads begun by check_sensor run until this flag falls. They are awaited before the
    // next round changes settings and devices, and then the flag is raised again for that round.
    ausfuehrung_hauptprogramm = false;
    ASSERT_TRUE(await_started_threads());
    ausfuehrung_hauptprogramm = true;

    const std::string log = bootlog();
    EXPECT_THAT(log, HasSubstr("beginne Sensorcheck mit konfiguriertem Typ DHT20"));
    EXPECT_THAT(log, HasSubstr("Selbsttest - Temperatur: 21.0C, Luftfeuchtigkeit (gemessen): 21.37%"));
    // The dew point is computed from the corrected humidity, although the shared value below stays
    // uncorrected. Whoever reads the shared value has to apply the correction.
    const double h = c.korrektur == 0 ? 21.37 : 22.87;
    const double d = calc_DewPoint(21.0, h);
    EXPECT_THAT(log, HasSubstr("Selbsttest - Taupunkt: " + float_text(d) + "C"));
    EXPECT_EQ(differenz_tagesdurchschnitt_temperatur_taupunkt, 21.0 - d);
    if (c.korrigiert != nullptr) {
      EXPECT_THAT(log, HasSubstr(c.korrigiert));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("(korrigiert)")));
    }
    EXPECT_THAT(journal, HasSubstr("Lese Sensor"));
    // The stored humidity is the raw one.
    EXPECT_NEAR(sensor_luftfeuchtigkeit.load(), 21.37, 0.001);
    EXPECT_NEAR(sensor_temperatur.load(), 21.0, 0.001);
    EXPECT_FALSE(sensor_zeitstempel_verbose.get().empty());
  }
}

TEST_F(Sensors, AnSht40ShowsItsSerialNumber) {
  set_type(40);
  root.i2c().add<FakeSht40>().set_serial(0x0F2A5C31);
  ::testing::internal::CaptureStdout();
  check_sensor();
  ::testing::internal::GetCapturedStdout();
  // The serial number is logged in decimal: 0x0F2A5C31 is 254434353.
  EXPECT_THAT(bootlog(), HasSubstr("SHT4x mit Seriennummer 254434353 gefunden"));
}

// After the first reading the serial read fails: no serial line, the start goes on.
class SerialFailsSht40 final : public I2cDeviceModel {
 public:
  bool on_write(std::span<const std::uint8_t> bytes, double now) override {
    // A refused write stands for a NACK. Only the single byte 0x89, the serial number command, is
    // refused; measurements pass through to the model and succeed.
    return bytes.size() == 1 && bytes[0] == 0x89 ? false : sensor.on_write(bytes, now);
  }
  std::optional<I2cBytes> on_read(std::size_t length, double now) override { return sensor.on_read(length, now); }
  FakeSht40 sensor;
};

TEST_F(Sensors, AnUnreadableSerialNumberIsLeftOut) {
  set_type(40);
  root.i2c().attach(0x44, std::make_shared<SerialFailsSht40>());
  ::testing::internal::CaptureStdout();
  check_sensor();
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(bootlog(), Not(HasSubstr("Seriennummer")));
  EXPECT_TRUE(logged("SHT4x Seriennummer nicht lesbar: ")) << verbose();
  // The self-test comes after the serial number, so this line proves that the start went on past
  // the failed read.
  EXPECT_THAT(bootlog(), HasSubstr("Selbsttest - Temperatur: 20.0C"));
}

TEST_F(Sensors, AStartReadThatNeverSucceedsGivesUpAfter30Reads) {
  set_type(20);
  // The probe's read succeeds, every later one fails.
  FlakyDht20& dht = root.i2c().add<FlakyDht20>(0x38, [](int n) { return n == 1; });
  ::testing::internal::CaptureStdout();
  check_sensor();
  const std::string journal = ::testing::internal::GetCapturedStdout();
  // One trigger for the probe and 30 for the start reads.
  EXPECT_EQ(dht.triggers(), 31);
  EXPECT_THAT(journal, HasSubstr("Sensor liefert beim Start keine Messwerte, Start ohne Selbsttest"));
  EXPECT_THAT(bootlog(), HasSubstr("Sensor liefert beim Start keine Messwerte, Start ohne Selbsttest"));
  EXPECT_THAT(bootlog(), Not(HasSubstr("Selbsttest -")));
  // Still the NaN set by the fixture: failed reads leave the shared value alone.
  EXPECT_TRUE(std::isnan(sensor_luftfeuchtigkeit.load()));
}

TEST_F(Sensors, AnInteractiveSearchShowsTheTypesOnTheConsole) {
  // A user other than root counts as an interactive start, which lists the types on one line
  // instead of writing a journal line for each.
  usercontext.set("pi");
  change_settings([](Settings& s) { s.messdaten_tcp_port = 0; });
  root.runner().on("dtoverlay", {.err = "failed", .rc = 1});
  ::testing::internal::CaptureStdout();
  find_sensor();
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, HasSubstr("prüfe Sensor Typ: 11 20 22 29 31 40 "));
}

}  // namespace
}  // namespace damvex::testing
