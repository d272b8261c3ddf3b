/*
 * Tests how the time of the last switch-off is saved and read back. Saving writes the local time
 * with its UTC offset to a file and to a shared variable; reading returns the local minute of the
 * day together with the time itself, or 0 and no time if nothing usable is found. The cases go
 * through winter and summer time, older file forms without an offset, and damaged or missing
 * content. The error log tells a damaged file from a missing one.
 */
#include "controller/switching/device_off.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/lifecycle_fixture.hpp"

namespace damvex {
namespace {

class DeviceOff : public testing::LifecycleTest {
 protected:
  std::string stored() const { return root.read("/var/www/html/device_off.dat"); }
  // A log that does not exist reads as empty, so a test can compare its state before and after a
  // call without a special case.
  std::string error_log() const {
    return root.exists("/var/www/html/damvex_err.log") ? root.read("/var/www/html/damvex_err.log") : "";
  }
};

TEST_F(DeviceOff, ASavedSwitchOffReadsBackInWinterAndInSummer) {
  struct Case {
    const char* local;  // Berlin
    const char* file;
    const char* utc_line;
    int minute;
  };
  // The fraction is written with six digits when there is one and left out otherwise. The last
  // case is 00:10 in summer, 22:10 of the day before in UTC: the expected minute 10 shows that the
  // minute is taken from local time.
  const Case cases[] = {
      {"2026-12-14 19:07:04.518273", "2026-12-14T19:07:04.518273+01:00", "2026-12-14 18:07:04", 19 * 60 + 7},
      {"2026-12-14 19:07:04", "2026-12-14T19:07:04+01:00", "2026-12-14 18:07:04", 19 * 60 + 7},
      {"2026-07-01 08:30:00.000100", "2026-07-01T08:30:00.000100+02:00", "2026-07-01 06:30:00", 8 * 60 + 30},
      {"2026-07-01 00:10:00", "2026-07-01T00:10:00+02:00", "2026-06-30 22:10:00", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    root.clock().set_local(std::string(c.local));
    save_device_off();
    EXPECT_EQ(stored(), c.file);
    EXPECT_FALSE(root.exists("/var/www/html/device_off.dat.tmp"));
    ASSERT_TRUE(relais_device_off_dt.get());
    // The time in memory has to be the one in the file, so that a restart does not change the
    // switch-off time.
    EXPECT_EQ(iso_text(*relais_device_off_dt.get()), c.file);
    EXPECT_TRUE(logged(std::string("[save_device_off]: Speichere letzte Ausschaltzeit UTC: ") + c.utc_line + " UTC"));

    const auto [minute, when] = read_device_off();
    EXPECT_EQ(minute, c.minute);
    ASSERT_TRUE(when);
    EXPECT_EQ(*when, *relais_device_off_dt.get());
    EXPECT_TRUE(logged(std::string("[read_device_off]: Das Geraet wurde zuletzt ausgeschaltet UTC: ") + c.utc_line +
                       " UTC"));
  }
}

TEST_F(DeviceOff, TheReaderTakesOlderFormsAsWinterTimeAndAnythingElseAsNothing) {
  struct Case {
    const char* name;
    const char* content;
    int minute;
    const char* result;  // nullptr: no time
    const char* line;    // a verbose line of the reader, or nullptr
  };
  // Forms without an offset are read as UTC+01:00 in summer too, so 22:15 in July becomes 23:15
  // summer time, minute 23 * 60 + 15 = 1395. A given offset is converted instead: 13:07 at -05:00
  // is 18:07 UTC and 19:07 in Berlin, minute 1147. Only the first line is looked at, so a valid
  // time below a blank line does not help.
  const Case cases[] = {
      {"older form in January", "2026-01-15 22:15:00", 1335, "2026-01-15T22:15:00+01:00",
       "Altformat ohne Zeitzone erkannt, interpretiere als Berlin-Winterzeit (UTC+01:00): '2026-01-15 22:15:00'"},
      {"older form in July is summer time in Berlin", "2026-07-01 22:15:00\n", 1395, "2026-07-01T23:15:00+02:00",
       "Altformat ohne Zeitzone erkannt"},
      {"ISO without offset", "2026-07-01T10:00:00", 660, "2026-07-01T11:00:00+02:00",
       "Zeitstempel ohne Offset erkannt, interpretiere als Berlin-Winterzeit (UTC+01:00): '2026-07-01T10:00:00'"},
      {"UTC with Z", " 2026-12-14T18:07:04Z\n", 1147, "2026-12-14T19:07:04+01:00", nullptr},
      {"another offset", "2026-12-14T13:07:04.5-05:00", 1147, "2026-12-14T19:07:04.500000+01:00", nullptr},
      {"empty", "", 0, nullptr, nullptr},
      {"blank line", "  \n2026-12-14T19:07:04+01:00", 0, nullptr, nullptr},
      {"garbage", "gestern abend", 0, nullptr, nullptr},
      {"a blank separator with an offset is no ISO form here", "2026-12-14 19:07:04+01:00", 0, nullptr, nullptr},
      {"no such day", "2026-02-30T10:00:00+01:00", 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write("/var/www/html/device_off.dat", c.content);
    // The log grows over the cases, so each one is judged by what it adds: nothing for a time that
    // could be read, something for content that could not.
    const std::string errors_before = error_log();
    const auto [minute, when] = read_device_off();
    EXPECT_EQ(minute, c.minute);
    if (c.result) {
      ASSERT_TRUE(when);
      EXPECT_EQ(iso_text(*when), c.result);
      EXPECT_EQ(error_log(), errors_before);
    } else {
      EXPECT_FALSE(when);
      EXPECT_GT(error_log().size(), errors_before.size()) << "the failure goes to the error log";
    }
    if (c.line) {
      EXPECT_TRUE(logged(std::string("[read_device_off]: ") + c.line)) << verbose();
    }
  }
  EXPECT_NE(error_log().find("Leere Zeile in dateiname_device_off"), std::string::npos);
}

// Unlike an empty file, which is logged as an error, a file that was never written is a normal
// start and leaves the error log empty.
TEST_F(DeviceOff, AMissingFileIsNoFailure) {
  const auto [minute, when] = read_device_off();
  EXPECT_EQ(minute, 0);
  EXPECT_FALSE(when);
  EXPECT_EQ(error_log(), "");
}

// The second argument is the caller's log prefix, which appears in front of the warning about the
// unknown zone.
TEST_F(DeviceOff, AnUnknownZoneFallsBackToBerlin) {
  EXPECT_EQ(device_off_zone("Europe/Berlin", "[save_device_off]: "), "Europe/Berlin");
  EXPECT_EQ(device_off_zone("Mars/Olympus_Mons", "[save_device_off]: "), "Europe/Berlin");
  EXPECT_TRUE(logged("[save_device_off]: ungueltige Zeitzone 'Mars/Olympus_Mons', nutze Europe/Berlin"));
}

}  // namespace
}  // namespace damvex
