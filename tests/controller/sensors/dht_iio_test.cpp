/*
 * Tests reading a DHT through the kernel's IIO files, with a fake device tree below the test root
 * and a scripted dtoverlay. A read looks for a device directory whose name fits the pin, loads the
 * overlay if there is none, and searches again until the device appears. The path found is kept in
 * dht_iio_device_path and used by later reads of either DHT type. The fake clock makes the waiting
 * times exact.
 */
#include "controller/sensors/dht_iio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "controller/sensor_fixture.hpp"

namespace damvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using KernelDht = SensorTest;

TEST_F(KernelDht, TheDeviceOfThePinIsFoundAndRemembered) {
  // A device of another driver comes first, with readable values of its own, so picking the first
  // directory would give wrong numbers. The wanted name has blanks and a newline around it, which
  // must be trimmed.
  dht_device("iio:device0", "ads1015\n", "1\n", "2\n");
  root.write("/sys/bus/iio/devices/iio:device1/unrelated", "");  // no name file: skipped
  dht_device("iio:device2", " dht11@4 \n", "21500\n", "45250\n");

  const ClimateReading r = read_dht22();
  ASSERT_TRUE(r.has_value());
  // The files hold thousandths: 21500 is 21.5 degrees and 45250 is 45.25 %.
  EXPECT_EQ(*r.temperatur, 21.5);
  EXPECT_EQ(*r.luftfeuchtigkeit, 45.25);
  EXPECT_EQ(dht_iio_device_path, root.path("/sys/bus/iio/devices/iio:device2"));
  EXPECT_TRUE(logged("GPIO/IIO: Frage DHT22-Sensor ab"));
  EXPECT_TRUE(logged("Abfrage DHT22: Temperatur = 21.5, Luftfeuchtigkeit = 45.25")) << verbose();

  // Remembered: a device that no longer names itself is still used while its directory exists.
  std::filesystem::remove(root.path("/sys/bus/iio/devices/iio:device2/name"));
  root.write("/sys/bus/iio/devices/iio:device2/in_temp_input", "22000");
  // Read as the other type on purpose: both share the remembered path.
  EXPECT_EQ(read_dht11().temperatur, 22.0);
  EXPECT_TRUE(root.runner().calls_of("dtoverlay").empty());
}

TEST_F(KernelDht, ValuesOutsideTheSensorsRangeAreImplausible) {
  struct Case {
    const char* milli_t;
    const char* milli_h;
    const char* error;  // none: accepted
  };
  // The limits belong to the range: -40 and 80 degrees, 0 and 100 % are accepted, while a tenth of
  // a degree or of a percent beyond them is refused.
  const Case cases[] = {
      {"80500", "50000", "unplausible Messwerte: 80.5 Grad, 50.0%"},
      {"20000", "100200", "unplausible Messwerte: 20.0 Grad, 100.2%"},
      {"-40100", "50000", "unplausible Messwerte: -40.1 Grad, 50.0%"},
      {"20000", "-100", "unplausible Messwerte: 20.0 Grad, -0.1%"},
      {"80000", "100000", nullptr},
      {"-40000", "0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.milli_t << " / " << c.milli_h);
    // Each case overwrites the files of the same device, so the remembered path leads to the new
    // values.
    dht_device("iio:device0", "dht11@4", c.milli_t, c.milli_h);
    const ClimateReading r = read_dht11();
    EXPECT_EQ(r.has_value(), c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_TRUE(logged(std::string("DHT11 IIO-Fehler: ") + c.error)) << verbose();
    }
  }
  EXPECT_TRUE(logged("Abfrage DHT11: keine gueltigen Messwerte gelesen"));
}

TEST_F(KernelDht, AFailedOverlayReportsItsTrimmedOutput) {
  struct Case {
    FakeProcesses::Reply reply;
    const char* text;
  };
  // The error output is preferred. If it is blank after trimming, the standard output gives the
  // text instead.
  const Case cases[] = {
      {{.out = "ignored", .err = "  * Failed to apply overlay '0_dht11' (kernel)\n", .rc = 1},
       "* Failed to apply overlay '0_dht11' (kernel)"},
      {{.out = " no overlay support \n", .err = " \n", .rc = 1}, "no overlay support"},
  };
  for (const Case& c : cases) {
    root.runner().on("dtoverlay", c.reply);
    EXPECT_FALSE(read_dht22().has_value());
    EXPECT_TRUE(logged(std::string("DHT22 IIO-Fehler: DHT-IIO-Overlay konnte nicht geladen werden: ") + c.text))
        << verbose();
  }
  const std::vector<FakeProcesses::Call> calls = root.runner().calls_of("dtoverlay");
  ASSERT_FALSE(calls.empty());
  EXPECT_THAT(calls[0].command(), ElementsAre("/usr/bin/dtoverlay", "dht11", "gpiopin=4"));
  EXPECT_EQ(calls[0].timeout_s, 10.0);
}

TEST_F(KernelDht, AnOverlayThatMakesNoDeviceFailsAfterTwentySearches) {
  root.runner().on("dtoverlay", {});
  const double start = root.clock().monotonic();
  EXPECT_FALSE(read_dht11().has_value());
  // Twenty searches with 0.1 s after each make 2 s of fake time.
  EXPECT_NEAR(root.clock().monotonic() - start, 20 * 0.1, 1e-6);
  EXPECT_TRUE(logged("DHT11 IIO-Fehler: DHT-IIO-Geraet wurde nach dem Laden des Overlays nicht angelegt"));
  // Nothing is remembered after a failure, so a later read starts with a new search.
  EXPECT_TRUE(dht_iio_device_path.empty());
}

TEST_F(KernelDht, TheDeviceTheOverlayMakesIsFound) {
  root.runner().on_call([this](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    if (call.program() != "dtoverlay") {
      return std::nullopt;
    }
    // Created inside the call, so the first search finds nothing and only the one after the
    // overlay can succeed.
    dht_device("iio:device3", "dht11@4\n", "19000", "61000");
    return FakeProcesses::Reply{};
  });
  EXPECT_EQ(read_dht22().luftfeuchtigkeit, 61.0);
  EXPECT_EQ(dht_iio_device_path, root.path("/sys/bus/iio/devices/iio:device3"));
}

TEST_F(KernelDht, TheRetryingReaderPausesAfterEveryFailedRead) {
  dht_device("iio:device0", "dht11@4");  // no value files: every read fails
  const double start = root.clock().monotonic();
  EXPECT_FALSE(read_dht22_with_retry(3).has_value());
  // Three pauses of 2 s for three reads: the last failure is followed by a pause too, so giving up
  // takes 6 s.
  EXPECT_NEAR(root.clock().monotonic() - start, 3 * 2.0, 1e-6);
  EXPECT_EQ(count_logged("GPIO/IIO: Frage DHT22-Sensor ab"), 3);
  EXPECT_FALSE(identify_dht11());

  // With the value files added, the same device passes the probe of both types; the probe asks for
  // a successful read, not just for a directory.
  root.write("/sys/bus/iio/devices/iio:device0/in_temp_input", "20000");
  root.write("/sys/bus/iio/devices/iio:device0/in_humidityrelative_input", "50000");
  EXPECT_TRUE(identify_dht11());
  EXPECT_TRUE(identify_dht22());
}

}  // namespace
}  // namespace damvex::testing
