/*
 * Tests the sensor polling at three levels: the pure check of a humidity series, the evaluation of
 * a five-value batch, and the whole polling thread against fake sensors and a fake clock. Batch
 * tests call the evaluation directly and read its result from the published atomics, the day's
 * rejection counter, the logs and the mail queue. Thread tests run the body either in the test's
 * own thread, when it ends by itself, or in a started one that the test feeds with virtual time.
 * The counter and the published values outlive a single batch, so each test sets the starting
 * values it depends on.
 */
#include "controller/sensors/sensor_polling.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "controller/panel/clock_thread.hpp"
#include "controller/panel/page_footer.hpp"
#include "controller/sensor_fixture.hpp"
#include "controller/sensors/weather_station.hpp"
#include "foundation/process/heartbeats.hpp"
#include "support/mime_reader.hpp"

namespace damvex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Polling : public SensorTest {
 protected:
  std::vector<std::string> mails() {
    return root.queued_mails();
  }
  // Pairs the two series index by index, temperature first. Sample order matters, because the
  // check for a steady series compares neighbours.
  static SensorBatch batch(std::array<double, 5> t, std::array<double, 5> h) {
    SensorBatch b;
    for (std::size_t i = 0; i < b.size(); ++i) {
      b[i] = {t[i], h[i]};
    }
    return b;
  }
  // Looks the key up with find, so a heartbeat that has not been recorded yet counts as 0.
  static long kicks() {
    const HeartbeatTable table = heartbeat_snapshot();
    const auto it = table.find(sensor_heartbeat_key);
    return it == table.end() ? 0 : it->second.cnt;
  }
};

// Dropping one 20.0 as lowest and one 20.1 as highest leaves 20.0, 20.0 and 20.1, whose mean
// 20.033 is published as 20.03.
constexpr std::array<double, 5> steady_t{20.0, 20.1, 20.0, 20.1, 20.0};

TEST_F(Polling, ABatchIsPublishedOnlyWhenItIsPlausible) {
  struct Case {
    const char* name;
    std::array<double, 5> t;
    std::array<double, 5> h;
    bool published;
    double published_h;  // trimmed mean plus the correction of 1.5
    bool suspicion;  // the humidity suspicion line
    bool steady;     // the steady-series line
  };
  // The steady rise keeps 52, 54 and 56: mean 54.0, plus 1.5 gives 55.5. The quiet row keeps 50,
  // 50 and 50.5: 50.17 plus 1.5 gives 51.67. The temperature spread row has the same humidity as
  // the steady rise yet expects no humidity line, so a rejected temperature must end the
  // evaluation before humidity is judged.
  const Case cases[] = {
      {"steady rise", steady_t, {50.0, 52.0, 54.0, 56.0, 58.0}, true, 55.5, true, true},
      {"steady fall", steady_t, {58.0, 56.0, 54.0, 52.0, 50.0}, true, 55.5, true, true},
      {"quiet", steady_t, {50.0, 50.5, 50.0, 50.5, 50.0}, true, 51.67, false, false},
      {"one step above 4", steady_t, {50.0, 52.0, 54.0, 56.0, 60.5}, false, 0, true, false},
      {"equal neighbours", steady_t, {50.0, 52.0, 52.0, 54.0, 58.0}, false, 0, true, false},
      {"temperature spread", {20.0, 20.0, 20.0, 20.0, 22.0}, {50.0, 52.0, 54.0, 56.0, 58.0}, false, 0, false, false},
      {"mean of 0", steady_t, {0.0, 0.0, 0.0, 0.0, 0.0}, false, 0, true, false},
  };
  set_type(20, 1.5);
  // Runs on across the cases, since the counter is not reset between them: the last rejected row
  // must log number 4.
  int rejected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, otherwise the suspicion and steady lines of an earlier row would
    // still be found.
    root.write("/var/www/html/verbose.log", "");
    // A marker no row can produce: finding -1.0 afterwards proves that a rejected batch left the
    // published values alone.
    sensor_temperatur = -1.0;
    sensor_luftfeuchtigkeit = -1.0;
    EXPECT_EQ(messreihe_auswerten(batch(c.t, c.h)), c.published);
    if (c.published) {
      EXPECT_NEAR(sensor_luftfeuchtigkeit.load(), c.published_h, 1e-9);
      EXPECT_NEAR(sensor_temperatur.load(), 20.03, 1e-9);
    } else {
      ++rejected;
      EXPECT_EQ(sensor_luftfeuchtigkeit.load(), -1.0);
      EXPECT_EQ(sensor_temperatur.load(), -1.0);
      EXPECT_TRUE(logged(std::to_string(rejected) + ". Messfehler an diesem Tag erkannt")) << verbose();
    }
    EXPECT_EQ(logged_at("Verdacht auf Meßfehler der Luftfeuchtigkeit: ") != std::string::npos, c.suspicion);
    EXPECT_EQ(logged_at("kein Meßfehler der Luftfeuchtigkeit: es liegt eine stetige Reihe vor") != std::string::npos,
              c.steady);
    // Checked after accepted batches too, which must leave the counter as it was.
    EXPECT_EQ(anzahl_messfehler_erkannt.load(), rejected);
  }
}

TEST_F(Polling, TheBatchLogsItsTrimmedValues) {
  messreihe_auswerten(batch({20.0, 19.5, 20.5, 20.25, 20.0}, {50.0, 52.0, 54.0, 56.0, 60.5}));
  EXPECT_TRUE(logged("niedrigster Sensor Messwert ignoriert: 50.0"));
  EXPECT_TRUE(logged("hoester Sensor Messwert ignoriert: 60.5"));
  EXPECT_TRUE(logged("niedrigster Sensor Messwert ignoriert: 19.5"));
  EXPECT_TRUE(logged("hoester Sensor Messwert ignoriert: 20.5"));
  // Humidity averages 52, 54 and 56 to 54.0; temperature averages 20.0, 20.25 and 20.0 to 20.083,
  // logged as 20.08.
  EXPECT_TRUE(logged("Sensor Mittelwerte gebildet 54.0%, 20.08 C"));
  EXPECT_TRUE(logged("Verdacht auf Meßfehler der Luftfeuchtigkeit: 50.0%, 52.0%, 54.0%, 56.0%, 60.5%")) << verbose();
  // Humidity is trimmed before temperature, and the log keeps that order.
  EXPECT_LT(logged_at("niedrigster Sensor Messwert ignoriert: 50.0"),
            logged_at("niedrigster Sensor Messwert ignoriert: 19.5"));
}

TEST_F(Polling, TheTenthAndEveryFifthRejectionReachTheOwner) {
  change_settings([](Settings& s) { s.geraetename_html = "Keller"; });
  // Starting at 8 makes the seven rejections below number 9 to 15, which covers both reporting
  // points and the silent numbers between them.
  anzahl_messfehler_erkannt = 8;
  const SensorBatch bad = batch(steady_t, {50.0, 52.0, 54.0, 56.0, 60.5});
  std::vector<long> kicks_after;
  for (int n = 9; n <= 15; ++n) {
    messreihe_auswerten(bad);
    kicks_after.push_back(kicks());
  }
  const std::string log = bootlog();
  EXPECT_THAT(log, HasSubstr(": 10. Messfehler an diesem Tag erkannt"));
  EXPECT_THAT(log, HasSubstr(": 15. Messfehler an diesem Tag erkannt"));
  for (int n : {9, 11, 12, 13, 14}) {
    EXPECT_THAT(log, Not(HasSubstr(": " + std::to_string(n) + ". Messfehler"))) << n;
  }
  // One entry per rejection from 9 to 15: the heartbeat count rises only at the 10th and the 15th,
  // the same two that queue a mail.
  EXPECT_EQ(kicks_after, (std::vector<long>{0, 1, 1, 1, 1, 1, 2}));

  const std::vector<std::string> queued = mails();
  ASSERT_EQ(queued.size(), 2U);
  const MimeMessage m = parse_mime(root.read("/var/www/html/" + queued[0]));
  EXPECT_EQ(m.header("Subject"), "=?iso-8859-1?Q?Me=DFfehler?=");
  EXPECT_EQ(m.header("X-Priority"), "2");
  const std::string body = m.parts.at(0).content;
  EXPECT_THAT(body, HasSubstr("<B>MESSFEHLER DHT-Sensor</B><br><br>\n"));
  EXPECT_THAT(body, HasSubstr("<tr><td>Ger&auml;t:</td><td align=\"right\">Keller</td></tr>"));
  // The mail numbers samples from 1, so temperature 2 is steady_t[1] and humidity 5 is the last
  // value of the series.
  EXPECT_THAT(body, HasSubstr("Messwert Temperatur 2:</td><td align=\"right\">20.1&deg; C</td></tr>"));
  EXPECT_THAT(body, HasSubstr("Messwert Luftfeuchtigkeit 5:</td><td align=\"right\">60.5%</td></tr>"));
}

// The sensor answers at the 20th and 40th read only: 19 failures of a sample are tolerated and
// the next sample counts from 0; the 20th failure of the third sample reboots.
TEST_F(Polling, TwentyFailedReadsOfOneSampleReboot) {
  set_type(20);
  FlakyDht20& dht = root.i2c().add<FlakyDht20>(0x38, [](int n) { return n == 20 || n == 40; });
  publish_clock_values(ClockValues{.lt_sekunde = 9});  // every look finds a read slot
  set_current_thread_name("sensor_abfragen_thread");

  EXPECT_EQ(exit_code_of(sensor_abfragen_thread), 0);

  // Three samples of 20 reads each make 60 triggers; two of them succeed, which leaves 19 + 19 +
  // 20 = 58 logged errors.
  EXPECT_EQ(dht.triggers(), 60);
  EXPECT_EQ(count_logged("DHT20 Fehler: "), 58);
  const std::string log = bootlog();
  EXPECT_THAT(log, HasSubstr("Sensor-Check: FEHLER"));
  // The first and last match being the same position means the line was written exactly once.
  EXPECT_EQ(log.find("Sensor-Check: FEHLER"), log.rfind("Sensor-Check: FEHLER"));
  EXPECT_EQ(root.read("/var/www/html/reboot_alive.dat"), "Reboot nach Sensor Check, Sensor liefert keine Ergebnisse\n");
  EXPECT_EQ(root.runner().calls_of("systemd-run").size(), 1U);
  EXPECT_FALSE(sensor_abfragen_thread_running.load());
  // Two good samples do not fill a batch of five, so nothing was published.
  EXPECT_TRUE(std::isnan(sensor_luftfeuchtigkeit.load()));
}

// On the clock thread's seconds: five reads at read slots, at least 2 s apart, then the means.
TEST_F(Polling, ReadsFallOnTheSlotsAndTheMeansArePublished) {
  set_type(20, 1.0);
  root.i2c().add<FakeDht20>().set_climate(21.0, 50.0);
  root.clock().set_local("2026-03-10 10:00:05");
  root.clock().set_mode(FakeClock::Mode::Manual);
  // Publishes the start time before the thread exists, so its first look at the clock already sees
  // second 5.
  update_localtime_pass(root.clock().wall());
  const double mono0 = root.clock().monotonic();

  start_thread("sensor_abfragen_thread", sensor_abfragen_thread);
  // The real millisecond lets the polling thread run; then virtual time moves 50 ms and the clock
  // values are published from the new time. The 4000 steps of each loop below cover 200 s of
  // virtual time.
  auto step = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    root.clock().advance(0.05);
    update_localtime_pass(root.clock().wall());
  };
  for (int i = 0; i < 4000 && std::isnan(sensor_luftfeuchtigkeit.load()); ++i) {
    step();
  }
  ausfuehrung_hauptprogramm = false;
  // The clock has to keep moving after the stop request, because the thread may be waiting in
  // virtual time and would not see the flag.
  for (int i = 0; i < 4000 && sensor_abfragen_thread_running.load(); ++i) {
    step();
  }
  ASSERT_FALSE(sensor_abfragen_thread_running.load());

  EXPECT_NEAR(sensor_luftfeuchtigkeit.load(), 51.0, 0.01);
  EXPECT_NEAR(sensor_temperatur.load(), 21.0, 0.01);
  EXPECT_GE(kicks(), 1);
  std::vector<double> starts;  // seconds since 10:00:00 at which each read opened the bus
  for (const FakeI2c::Transfer& t : root.i2c().transfers()) {
    // The one-byte write_read serves as the mark of a read. It is placed 0.5 s after the bus was
    // opened, hence the subtraction; 5.0 is the second at which the test began.
    if (t.kind == FakeI2c::Kind::write_read && t.read_length == 1) {
      starts.push_back(5.0 + (t.at - mono0) - 0.5);
    }
  }
  ASSERT_GE(starts.size(), 5U);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const double in_minute = std::fmod(starts[i], 60.0);
    const bool on_slot = std::any_of(sensor_read_slots.begin(), sensor_read_slots.end(), [&](int slot) {
      // A slot lasts its whole second. The extra 0.06 allows for the 0.05 s clock step, and 1e-6
      // for rounding.
      return in_minute >= slot - 1e-6 && in_minute < slot + 1.0 + 0.06;
    });
    EXPECT_TRUE(on_slot) << i << ": " << in_minute;
    if (i > 0) {
      EXPECT_GE(starts[i] - starts[i - 1], 2.0 + 0.6) << i;
    }
  }
  EXPECT_GE(starts[0], 9.0 - 1e-6);  // the first slot after 10:00:05
  EXPECT_LT(starts[0], 10.06);
}

TEST_F(Polling, ATypeChangeEndsEitherThreadWithTheRestartLink) {
  struct Case {
    const char* name;
    void (*body)();
    std::atomic<bool>* running;
  };
  const Case cases[] = {
      {"polling", sensor_abfragen_thread, &sensor_abfragen_thread_running},
      {"receiver", messdaten_empfangen_thread, &messdaten_empfangen_thread_running},
  };
  set_type(20);
  // Set once for both cases: the second body also has to find the request, so the first must not
  // clear it.
  dhtSensorTyp_change = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Footer and bootlog are reset so that the second thread cannot pass on what the first one
    // left.
    copyright_html().set(copyright_default_html());
    root.write("/var/www/html/bootlog.log", "");
    c.body();
    EXPECT_FALSE(c.running->load());
    EXPECT_THAT(bootlog(), HasSubstr("Sensortyp geaendert, bitte System neu starten"));
    EXPECT_EQ(copyright_html().get(),
              copyright_default_html() +
                  "</a><a href=\"damvex_action.php?action=system_reboot\"> <font color=\"#FF0000\"><b>(Neustart "
                  "f&uuml;r Sensoranpassung)</b></font>");
  }
}

TEST(SteadySeries, NeedsFourStepsOneWayOfAtMostFour) {
  struct Case {
    std::array<double, 5> h;
    bool steady;
  };
  // Steps of exactly 4 still count as steady (58 down to 42), while 56 to 60.5 is 4.5 and does
  // not. A step of 0 or one turn of direction breaks the series, but there is no minimum size:
  // steps of 0.1 are enough.
  const Case cases[] = {
      {{50, 52, 54, 56, 58}, true},   {{58, 54, 50, 46, 42}, true},  {{50, 52, 54, 56, 60.5}, false},
      {{50, 52, 52, 54, 56}, false},  {{50, 52, 51, 54, 56}, false}, {{50, 50, 50, 50, 50}, false},
      {{50, 50.1, 50.2, 50.3, 50.4}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stetige_reihe(c.h), c.steady) << c.h[0] << " " << c.h[1] << " " << c.h[2] << " " << c.h[3] << " " << c.h[4];
  }
}

}  // namespace
}  // namespace damvex::testing
