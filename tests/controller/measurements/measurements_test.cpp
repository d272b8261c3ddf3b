/*
 * Exercises the room value step, the WLAN statistics step, the daily extremes in min_max.csv and
 * the reading of the consumption totals. The fixtures steer a fake clock, a fake command runner
 * and a temporary root. A test sets the time, puts sensor values or files in place, runs one
 * function and checks the globals, texts, logs and files it leaves behind. The minute of the day
 * indexes the per-minute arrays, so the clock has to be set before the room value step runs.
 * Entries of earlier minutes feed the fallback and the mean, which is why cases preset them.
 */
#include "controller/measurements/measurements.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/minute_scheduler.hpp"
#include "controller/history/measurement_files.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "network/network_status.hpp"
#include "platform/platform.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::LifecycleTest;

// Marks a missing reading in the shared sensor values, and a value expected to stay empty in the
// cases.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Tuesday 10 March 2026; the test picks the minute.
class Measurements : public LifecycleTest {
 protected:
  Measurements() { set_minute(10); }

  // update_localtime_pass() takes over the time the fake clock shows, so it has to run after
  // set_local().
  void set_time(const std::string& local) {
    root.clock().set_local(local);
    update_localtime_pass(platform().clock.wall());
  }
  // The minute counts from midnight, 0 to 1439; 1439 becomes 23:59:00.
  void set_minute(int minute) { set_time(fmt::format("2026-03-10 {:02d}:{:02d}:00", minute / 60, minute % 60)); }
  // The temperature first: the pass waits on the humidity alone, and a pass running alongside must
  // not see the new humidity beside the old temperature.
  static void set_reading(double temperatur, double luftfeuchtigkeit) {
    sensor_temperatur = temperatur;
    sensor_luftfeuchtigkeit = luftfeuchtigkeit;
  }
  // NaN is unequal even to itself, so two empty values need their own test.
  static bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

  // A final LF adds no empty entry, but a blank line does, and a last line without LF is kept. For
  // such a line end is npos, and substr() limits the length to the rest of the text.
  std::vector<std::string> lines_of(std::string_view device_path) const {
    std::vector<std::string> lines;
    const std::string text = root.read(device_path);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
};

// ---- room values

TEST_F(Measurements, TheRoomValuesComeFromTheLatestReadingOrThePreviousMinute) {
  struct Case {
    const char* name;
    int minute;
    double sensor_t, sensor_h;      // the shared values before the step
    double entry_t, entry_h;        // the minute's entries
    double shared_t, shared_h;      // the shared values after it
    double waited_s;
  };
  // The wait depends on the humidity alone: NaN, 0 and negative values take the full 5 s, while a
  // NaN temperature beside 50.0 takes none. For an exact 0 the replacement is also written back to
  // both shared values, so the 19.0 is lost too; after NaN they stay empty. Rounding affects the
  // entry and not the shared value: 48.455 is stored as 48.46. Minute 0 has no previous minute
  // today, so 20.0 and 60.0 stand in.
  const Case cases[] = {
      {"minute 0 without a reading", 0, nan, nan, 20.0, 60.0, nan, nan, 5.0},
      {"empty values take the previous minute and stay empty", 10, nan, nan, 21.37, 55.5, nan, nan, 5.0},
      {"an empty temperature alone", 10, nan, 50.0, 21.37, 55.5, nan, 50.0, 0.0},
      {"an exact 0 is overwritten by the previous minute", 10, 19.0, 0.0, 21.37, 55.5, 21.37, 55.5, 5.0},
      {"an exact 0 at minute 0", 0, 19.0, 0.0, 20.0, 60.0, 20.0, 60.0, 5.0},
      {"a reading, rounded half away from zero", 10, 20.005, 48.455, 20.01, 48.46, 20.005, 48.455, 0.0},
      {"a negative humidity is taken after the wait", 10, 20.0, -1.5, 20.0, -1.5, 20.0, -1.5, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Minute 9 is the previous minute for the cases at minute 10.
    dhtSensorTemperatur[9] = 21.37;
    dhtSensorLuftfeuchtigkeit[9] = 55.5;
    set_minute(c.minute);
    set_reading(c.sensor_t, c.sensor_h);
    // The wait is measured on the fake clock. The tolerance below absorbs floating point error
    // from added-up sleeps.
    const double start = root.clock().monotonic();
    room_values_step();
    EXPECT_NEAR(root.clock().monotonic() - start, c.waited_s, 1e-6);
    EXPECT_EQ(dhtSensorTemperatur[static_cast<std::size_t>(c.minute)], c.entry_t);
    EXPECT_EQ(dhtSensorLuftfeuchtigkeit[static_cast<std::size_t>(c.minute)], c.entry_h);
    EXPECT_TRUE(same(sensor_temperatur.load(), c.shared_t)) << sensor_temperatur.load();
    EXPECT_TRUE(same(sensor_luftfeuchtigkeit.load(), c.shared_h)) << sensor_luftfeuchtigkeit.load();
  }
}

// No reading is set, so the mean, the water content and the texts must all follow from 20.0 and
// 60.0. At minute 0 the mean is simply that minute's humidity.
TEST_F(Measurements, MinuteZeroWithoutAReadingDerivesItsValuesFromTheStandIns) {
  set_minute(0);
  room_values_step();
  EXPECT_EQ(mittelwert_luftfeuchtigkeit[0], 60.0);
  EXPECT_EQ(mittelwert_wassergehalt[0], 10.39);
  EXPECT_EQ(tf80_temperatur, 15.4);
  EXPECT_EQ(dhtSensorTemperatur_text[0], "20.0°");
  EXPECT_EQ(dhtSensorLuftfeuchtigkeit_text[0], "60.0%");
  EXPECT_EQ(mittelwert_luftfeuchtigkeit_text[0], "60.0%");
  EXPECT_EQ(mittelwert_wassergehalt_text[0], "10.39 g/m³");
  EXPECT_TRUE(logged("Zuweisung Temperatur: 20.0°C, Luftfeuchtigkeit: 60.0%"));
  EXPECT_TRUE(logged("Zuweisung Wassergehalt der Luft: 10.39 g/cbm"));
}

// A humidity below 10 gets a leading blank so that " 5.0%" is as wide as "60.0%"; the water
// content is not padded. The temperature text has one decimal and the log line two: 21.374 becomes
// 21.4 and 21.37.
TEST_F(Measurements, TheTextTwinsKeepTheirWidth) {
  set_minute(2);
  set_reading(21.374, 5.0);
  room_values_step();
  EXPECT_EQ(dhtSensorTemperatur_text[2], "21.4°");
  EXPECT_EQ(dhtSensorLuftfeuchtigkeit_text[2], " 5.0%");
  EXPECT_EQ(mittelwert_luftfeuchtigkeit_text[2], " 5.0%");
  EXPECT_EQ(mittelwert_wassergehalt_text[2], "0.94 g/m³");
  EXPECT_TRUE(logged("Zuweisung Temperatur: 21.37°C, Luftfeuchtigkeit: 5.0%"));
  EXPECT_TRUE(logged("Zuweisung Wassergehalt der Luft: 0.94 g/cbm"));
}

TEST_F(Measurements, AReadingThatArrivesDuringTheWaitIsTaken) {
  // In manual mode time moves only when the test advances it, so the reading can be placed 2.0 s
  // into the wait.
  root.clock().set_mode(FakeClock::Mode::Manual);
  const double start = root.clock().monotonic();
  std::atomic<bool> done{false};
  std::jthread pass([&] {
    room_values_step();
    done = true;
  });
  for (int i = 0; i < 20; ++i) {
    // The pass must already be asleep before time moves, or the step would be over before its
    // sleep begins.
    EXPECT_TRUE(root.clock().await_sleepers(1));
    root.clock().advance(0.1);
  }
  set_reading(22.0, 45.0);
  while (!done) {
    // The pass may finish without sleeping again, so this wait has a short timeout and the loop
    // looks at done once more.
    if (root.clock().await_sleepers(1, 0.01)) {
      root.clock().advance(0.1);
    }
  }
  pass.join();
  // The 20 steps of 0.1 s and at most one more make 2.1 s, well short of the full 5 s wait.
  EXPECT_LE(root.clock().monotonic() - start, 2.1 + 1e-9);
  EXPECT_EQ(dhtSensorTemperatur[10], 22.0);
  EXPECT_EQ(dhtSensorLuftfeuchtigkeit[10], 45.0);
}

TEST_F(Measurements, TheMeanSpansFiveMinutesOfTodayWithHumidity) {
  // before must not hold more entries than minute, because the unsigned index computed from both
  // would wrap below zero.
  struct Case {
    int minute;
    std::vector<double> before;  // the raw humidity of the minutes before, oldest first
    double reading;
    double mean;
  };
  // Minute 4 is the first with a full window: (50 + 51 + 52 + 53 + 54.5) / 5 = 52.1. Earlier, or
  // with a 0 inside the window, the minute's own humidity is used instead of a mean.
  const Case cases[] = {
      {2, {55.0, 56.0}, 57.0, 57.0},                // no window before minute 4
      {3, {50.0, 51.0, 52.0}, 53.0, 53.0},
      {4, {50.0, 51.0, 52.0, 53.0}, 54.5, 52.1},
      {10, {50.0, 51.0, 0.0, 52.0}, 53.0, 53.0},     // a minute without humidity
      {1439, {50.0, 50.0, 50.0, 50.0}, 55.0, 51.0},
      {4, {50.0, 50.0, 50.0, 50.0}, 50.03, 50.01},  // 50.006 rounded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minute);
    // Entries left by an earlier case could fill a window that this case wants incomplete.
    dhtSensorLuftfeuchtigkeit.fill(0.0);
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      // The values end right before the minute: four values at minute 10 fill minutes 6 to 9.
      dhtSensorLuftfeuchtigkeit[static_cast<std::size_t>(c.minute) - c.before.size() + i] = c.before[i];
    }
    set_minute(c.minute);
    set_reading(20.0, c.reading);
    room_values_step();
    EXPECT_EQ(mittelwert_luftfeuchtigkeit[static_cast<std::size_t>(c.minute)], c.mean);
  }
}

// ---- WLAN link statistics

TEST_F(Measurements, TheWlanStepShowsTheAccessPointAndLogsAChange) {
  // The table is looked up by the access point's address in lower case without colons:
  // E0:28:6D:11:22:33 becomes e0286d112233. The fields are separated by '*'. The third is the IP
  // address compared with ap_ip_alt, and an empty last one also drops its comma from the info
  // text.
  struct Case {
    const char* name;
    bool start_pass;
    bool down;
    const char* access_point;  // as iwconfig prints it
    const char* table_line;
    const char* ip_before;
    const char* qualitaet;  // expected texts
    const char* info;
    const char* ip_after;
    const char* bootlog;  // the line expected, or nullptr for none
  };
  // A change is logged when the address differs from the stored one, except in the start pass,
  // which just stores it. A quality of 41/70 is 58.57 percent and is cut to 58, not rounded. The
  // HTML text is escaped, while the boot log gets the same names raw.
  const Case cases[] = {
      {"the start pass stores the address", true, false, "E0:28:6D:11:22:33",
       "e0286d112233*Fritzbox*192.168.1.1*Router*Keller", "", "58", "-69 dBm, Router (Fritzbox), Keller",
       "192.168.1.1", nullptr},
      {"a changed address", false, false, "E0:28:6D:11:22:33", "e0286d112233*Fritzbox*192.168.1.1*Router*Keller",
       "192.168.1.9", "58", "-69 dBm, Router (Fritzbox), Keller", "192.168.1.1",
       "WLAN gewechselt zu Router (192.168.1.1, Keller) mit -69 dBm (58%) \n"},
      {"the same address", false, false, "E0:28:6D:11:22:33", "e0286d112233*Fritzbox*192.168.1.1*Router*Keller",
       "192.168.1.1", "58", "-69 dBm, Router (Fritzbox), Keller", "192.168.1.1", nullptr},
      {"an empty location", false, false, "E0:28:6D:11:22:33", "e0286d112233*Fritzbox*192.168.1.1*Router*",
       "192.168.1.1", "58", "-69 dBm, Router (Fritzbox)", "192.168.1.1", nullptr},
      {"texts from the network are escaped", false, false, "E0:28:6D:11:22:33",
       "e0286d112233*<b>If*192.168.1.1*R&D <AP>*Keller \"2\"", "192.168.1.9", "58",
       "-69 dBm, R&amp;D &lt;AP&gt; (&lt;b&gt;If), Keller &quot;2&quot;", "192.168.1.1",
       "WLAN gewechselt zu R&D <AP> (192.168.1.1, Keller \"2\") mit -69 dBm (58%) \n"},
      {"without an access point", false, false, "Not-Associated", "", "192.168.1.9", "alt", "alt info",
       "192.168.1.9", nullptr},
      {"while the WLAN is down", false, true, "E0:28:6D:11:22:33", "e0286d112233*Fritzbox*192.168.1.1*Router*Keller",
       "192.168.1.9", "alt", "alt info", "192.168.1.9", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the log of the previous case, whose change line would otherwise be found again
    // below.
    std::remove(root.path("/var/www/html/bootlog.log").c_str());
    root.write("/var/www/html/ap_arp.dns", std::string(c.table_line) + "\n");
    root.runner().clear_calls();
    root.runner().on("iwconfig", {.out = "wlan0  Access Point: " + std::string(c.access_point) +
                                         "\n  Link Quality=41/70  Signal level=-69 dBm\n"});
    programmstart = c.start_pass;
    wlan_down = c.down;
    ap_ip_alt = c.ip_before;
    // Recognisable old texts, which must survive when there is no access point or the WLAN is
    // down.
    wlan_qualitaet_html = "alt";
    wlan_info_html = "alt info";

    wlan_link_statistics_step();
    EXPECT_EQ(wlan_qualitaet_html, c.qualitaet);
    EXPECT_EQ(wlan_info_html, c.info);
    EXPECT_EQ(ap_ip_alt, c.ip_after);
    const std::string log = root.exists("/var/www/html/bootlog.log") ? bootlog() : "";
    if (c.bootlog) {
      EXPECT_THAT(log, HasSubstr(c.bootlog));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("WLAN gewechselt")));
    }
    // A missing access point is only found by running the command, but with the WLAN down the
    // command must not run at all.
    EXPECT_EQ(root.runner().calls_of("iwconfig").size(), c.down ? 0U : 1U);
  }
}

// ---- min_max.csv

class MinMax : public Measurements {
 protected:
  // A line holds the date, the lowest and highest humidity, then the lowest and highest
  // temperature, each with one decimal. The .bak file takes the content from before a write.
  static constexpr std::string_view csv = "/var/www/html/min_max.csv";
  static constexpr std::string_view bak = "/var/www/html/min_max.bak";

  // Nine older days and today's line, the setting allowing 10.
  static std::string ten_days() {
    std::string text;
    for (int day = 1; day <= 9; ++day) {
      text += fmt::format("{:02d}.03.2026,40.0,60.0,18.0,22.0\n", day);
    }
    return text + "10.03.2026,45.0,55.0,20.0,21.0\n";
  }
  std::string errors() const {
    return root.exists("/var/www/html/damvex_err.log") ? root.read("/var/www/html/damvex_err.log") : "";
  }
};

TEST_F(MinMax, TheFileKeepsOneLinePerDayBoundedByTheSetting) {
  root.write(csv, ten_days());
  writefile_min_max(44.0, 20.5);  // a new low of the humidity
  std::vector<std::string> lines = lines_of(csv);
  ASSERT_EQ(lines.size(), 10U);
  EXPECT_EQ(lines.front(), "01.03.2026,40.0,60.0,18.0,22.0");
  EXPECT_EQ(lines.back(), "10.03.2026,44.0,55.0,20.0,21.0");
  EXPECT_EQ(root.read(bak), ten_days());  // the previous file
  EXPECT_TRUE(logged("[writefile_min_max]: " + root.path(csv) + " erfolgreich aktualisiert"));
  EXPECT_FALSE(root.exists("/var/www/html/min_max.tmp"));

  // The first write of a new day appends its line without trimming, so the file briefly has 11
  // lines, one above the setting.
  set_time("2026-03-11 00:00:00");
  writefile_min_max(50.0, -3.24);
  lines = lines_of(csv);
  ASSERT_EQ(lines.size(), 11U);
  EXPECT_EQ(lines.back(), "11.03.2026,50.0,50.0,-3.2,-3.2");

  // 50.96 is a new high and is stored as 51.0. This write also trims the file back to 10 lines by
  // dropping 01.03.2026.
  writefile_min_max(50.96, -3.24);
  lines = lines_of(csv);
  ASSERT_EQ(lines.size(), 10U);
  EXPECT_EQ(lines.front(), "02.03.2026,40.0,60.0,18.0,22.0");
  EXPECT_EQ(lines.back(), "11.03.2026,50.0,51.0,-3.2,-3.2");
}

TEST_F(MinMax, EachExtremeIsComparedStrictly) {
  struct Case {
    double h, t;
    const char* last_line;  // none: no write
  };
  // Today's stored ranges are 45.0 to 55.0 for the humidity and 20.0 to 21.0 for the temperature.
  // Meeting a limit writes nothing, while passing it by 0.1 replaces just that field. The last row
  // raises both highs in one write.
  const Case cases[] = {
      {45.0, 20.0, nullptr},  // equal to the stored extremes
      {50.0, 20.5, nullptr},  // inside them
      {44.9, 20.5, "10.03.2026,44.9,55.0,20.0,21.0"},
      {55.1, 20.5, "10.03.2026,45.0,55.1,20.0,21.0"},
      {50.0, 19.9, "10.03.2026,45.0,55.0,19.9,21.0"},
      {50.0, 21.1, "10.03.2026,45.0,55.0,20.0,21.1"},
      {60.0, 25.0, "10.03.2026,45.0,60.0,20.0,25.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.h << " / " << c.t);
    root.write(csv, ten_days());
    // A write creates the backup, so with the old one removed its presence tells whether this case
    // wrote.
    std::remove(root.path(bak).c_str());
    writefile_min_max(c.h, c.t);
    if (c.last_line) {
      EXPECT_EQ(testing::last_of(lines_of(csv)), c.last_line);
      EXPECT_TRUE(root.exists(bak));
    } else {
      EXPECT_EQ(root.read(csv), ten_days());
      EXPECT_FALSE(root.exists(bak));  // nothing was written
    }
  }
}

TEST_F(MinMax, NoHumidityNoFile) {
  // Zero, negative and NaN humidity all prevent a write, even though the temperature is usable.
  for (const double h : {0.0, -1.0, nan}) {
    writefile_min_max(h, 20.0);
  }
  EXPECT_FALSE(root.exists(csv));
}

TEST_F(MinMax, ADamagedFileWithoutABackupStartsAfresh) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Intact lines are not rescued: the second text has a good line for 09.03.2026, yet the new file
  // holds today's line alone, with the reading as both lowest and highest value.
  const Case cases[] = {
      {"four fields in the last line", "10.03.2026,45.0,55.0,20.0\n"},
      {"a field that is no number", "09.03.2026,45.0,55.0,20.0,21.0\n10.03.2026,45.0,x,20.0,21.0\n"},
      {"an empty last line", "10.03.2026,45.0,55.0,20.0,21.0\n\n"},
      {"an empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write(csv, c.text);
    writefile_min_max(48.3, -3.2);
    EXPECT_EQ(root.read(csv), "10.03.2026,48.3,48.3,-3.2,-3.2\n");
    // Damaged text must not be saved as the backup, because the backup is the source for restoring
    // a damaged file.
    EXPECT_FALSE(root.exists(bak));
  }
  EXPECT_TRUE(logged("[writefile_min_max]: " + root.path(csv) + " erstellt"));
  EXPECT_THAT(errors(), HasSubstr("hat 4 statt 5 Felder"));
  EXPECT_THAT(errors(), HasSubstr("Ungueltige Zahl"));
}

TEST_F(MinMax, ADamagedFileIsRewrittenAtOnceFromAGoodBackup) {
  struct Case {
    const char* name;
    std::string backup;
    double h, t;
    std::string expected;
  };
  const std::string yesterday = "09.03.2026,40.0,60.0,18.0,22.0\n";
  // The first row brings no new extreme and still causes a write, which the same reading does not
  // do with an intact file. In the third row the backup ends yesterday, so today's line comes from
  // the reading alone.
  const Case cases[] = {
      {"today's line, no new extreme", yesterday + "10.03.2026,45.0,55.0,20.0,21.0\n", 50.0, 20.5,
       yesterday + "10.03.2026,45.0,55.0,20.0,21.0\n"},
      {"today's line, a new extreme", yesterday + "10.03.2026,45.0,55.0,20.0,21.0\n", 44.0, 20.5,
       yesterday + "10.03.2026,44.0,55.0,20.0,21.0\n"},
      {"yesterday's line", yesterday, 50.0, 20.5, yesterday + "10.03.2026,50.0,50.0,20.5,20.5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write(csv, "10.03.2026,45.0,55.0,20.0\n");
    root.write(bak, c.backup);
    writefile_min_max(c.h, c.t);
    EXPECT_EQ(root.read(csv), c.expected);
    EXPECT_EQ(root.read(bak), c.backup);  // the damaged file never reaches the backup
  }
}

TEST_F(MinMax, AFailedReplaceKeepsThePreviousFile) {
  root.write(csv, ten_days());
  // The new content arrives by a rename onto the file. When that fails, the ten old lines stay
  // complete and the new low of 44.0 is missing from them.
  root.fs().fail_rename_to(root.path(csv), EIO);
  writefile_min_max(44.0, 20.5);
  EXPECT_EQ(root.read(csv), ten_days());
  EXPECT_TRUE(logged("[writefile_min_max]: " + root.path(csv) + " - Fehler bei Replace rc=5 err="));
}

// ---- consumption totals

class ConsumptionTotals : public Measurements {
 protected:
  static constexpr std::string_view main_file = "/var/www/html/damvex_verbrauch.dat";
};

TEST_F(ConsumptionTotals, ADamagedMainFileGivesWayToTheIntactCopy) {
  // Four lines instead of three make the main file damaged. It is deleted, while the copy that
  // supplies the totals stays.
  root.write(main_file, "1\n2\n3\n4\n");
  root.write("/var/www/html/damvex_verbrauch.002", "12345\n1501\n1501\n");
  readfile_relaisdauer_ein_gesamt();
  EXPECT_EQ(leistungsaufnahme_entfeuchter_gesamt_wattminuten, 12345);
  EXPECT_EQ(messdauer_absolut_inminuten, 1501);
  EXPECT_EQ(betriebsdauer_absolut_inminuten, 1501);
  EXPECT_FALSE(root.exists(main_file));
  EXPECT_TRUE(root.exists("/var/www/html/damvex_verbrauch.002"));
  const std::string log = bootlog();
  EXPECT_THAT(log, HasSubstr("Defekte Betriebsdaten erkannt in Datei: " + root.path(main_file)));
  // 1501 minutes are 1440 + 60 + 1, so the day, the hour and the minute each appear in the
  // singular.
  EXPECT_THAT(log, HasSubstr("gesamt Betriebszeit: 00 Jahre, 00 Monate, 01 Tag, 01 Stunde, 01 Minute"));
  EXPECT_THAT(log, HasSubstr("Verbrauch Messintervall: 12345 WattMinuten"));
  EXPECT_THAT(root.read("/var/www/html/damvex_err.log"), HasSubstr("Ungueltige Anzahl Zeilen: 4 statt 3"));
}

TEST_F(ConsumptionTotals, WithoutAnIntactFileTheTotalsRestart) {
  // Each text has one fault: a negative number in one of the three lines, a 0 in the second, a
  // word in place of a number, or no lines at all.
  const char* damaged[] = {"-5\n10\n3\n", "5\n0\n3\n", "5\n-10\n3\n", "5\n10\n-3\n", "5\nzehn\n3\n", ""};
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    std::remove(root.path("/var/www/html/bootlog.log").c_str());
    // Starting from 7 shows that the totals are really reset and not merely left alone.
    leistungsaufnahme_entfeuchter_gesamt_wattminuten = 7;
    messdauer_absolut_inminuten = 7;
    betriebsdauer_absolut_inminuten = 7;
    root.write(main_file, text);
    readfile_relaisdauer_ein_gesamt();
    EXPECT_EQ(leistungsaufnahme_entfeuchter_gesamt_wattminuten, 0);
    // This total restarts at 1, unlike the other two, which restart at 0.
    EXPECT_EQ(messdauer_absolut_inminuten, 1);
    EXPECT_EQ(betriebsdauer_absolut_inminuten, 0);
    EXPECT_FALSE(root.exists(main_file));
    const std::string log = bootlog();
    EXPECT_THAT(log, HasSubstr("Defekte Betriebsdaten erkannt in Datei: " + root.path(main_file)));
    EXPECT_THAT(log, HasSubstr("Keine gueltigen Betriebsdaten gefunden"));
  }
}

TEST(OperatingTime, MinutesSplitIntoYearsMonthsDaysHoursAndMinutes) {
  struct Case {
    std::int64_t minuten;
    const char* text;
  };
  // A year counts 365 days (525600 minutes) and a month 30 days (43200), so one minute less than a
  // year shows 12 months: 525599 - 12 * 43200 = 7199, which is 4 days, 23 hours and 59 minutes.
  // The singular is used for exactly 1, not for 0. Two digits are a minimum width, so 100 years
  // take three.
  const Case cases[] = {
      {0, "00 Jahre, 00 Monate, 00 Tage, 00 Stunden, 00 Minuten"},
      {1501, "00 Jahre, 00 Monate, 01 Tag, 01 Stunde, 01 Minute"},
      {525600, "01 Jahr, 00 Monate, 00 Tage, 00 Stunden, 00 Minuten"},
      {525599, "00 Jahre, 12 Monate, 04 Tage, 23 Stunden, 59 Minuten"},
      {525600 + 2 * 43200 + 3 * 1440 + 4 * 60 + 5, "01 Jahr, 02 Monate, 03 Tage, 04 Stunden, 05 Minuten"},
      {100 * 525600LL, "100 Jahre, 00 Monate, 00 Tage, 00 Stunden, 00 Minuten"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_minuten_zu_zeit(c.minuten), std::string("gesamt Betriebszeit: ") + c.text);
  }
}

}  // namespace
}  // namespace damvex
