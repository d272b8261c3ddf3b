// The daily work at 23:59 inside the main loop's cycle: once a day, the backup in every case, the
// evaluation only with a dehumidifier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "app/minute_scheduler.hpp"
#include "controller/climate/daily_adjustment.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/switching_rules.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "plugs/plug_switching.hpp"
#include "support/scheduler_fixture.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;

// The tests follow the work through its log texts: a count of one text tells how often that stage
// ran. The evaluation text stops before the number, so it matches whatever count of defrosts was
// found, and a test that cares about the number appends it.
constexpr std::string_view start_line =
    "[automatische Konfigurationsanpassung]: Start - überpüfe Konfigurationsanpassungen und erstelle Backup";
constexpr std::string_view backup_line = "[automatische Konfigurationsanpassung]: erstelle Backup mit GFS-Bereinigung";
constexpr std::string_view evaluation_line = "[automatische Konfigurationsanpassung]: Enteisungen erkannt: ";
constexpr std::string_view blocked_line =
    "[automatische Konfigurationsanpassung]: blockiert, überspringe Prüfung Konfigurationsanpassungen";

class DailyWork : public testing::SchedulerTest {
 protected:
  DailyWork() {
    set_time("2026-03-10 23:58:30");
    // The due time is computed while the clock still stands at 23:58:30, so it falls on 23:59 of
    // the 10th. The clock then moves to exactly that minute, and a test can call the step directly
    // and find it due.
    zeitpunkt_naechste_ueberpruefung_automatische_konfigurationsanpassung = next_run_at(23, 59);
    set_time("2026-03-10 23:59:00");
    after_start_pass();
    // Both flags are gates of the step: a set backup flag skips the backup, a set block skips the
    // evaluation. Each test starts with both open and closes the one it is about.
    automatisches_backup_durchgefuehrt = false;
    blockierung_automatische_konfigurationsanpassung = false;
    plomvar_blockierung_grenzwertreduzierung = false;
    abschaltung_minimaler_taupunkt = false;
    root.write("/var/www/html/messdaten_fileliste.dat", "/var/www/html/messdaten_" + std::string(heute) + ".csv");
    // A day with the temperature 10 °C above the dew point and no defrost.
    root.write("/var/www/html/messdaten_" + std::string(heute) + ".csv",
               day_file(1439, [](int) { return 20.0; }, [](int) { return 0; }));
  }

  // Local time on a day of March 2026, so at(11, 23, 59) is the run after the one of the 10th.
  static LocalDateTime at(int day, int h, int m) {
    return LocalDateTime{date::local_days{date::year{2026} / 3 / day}} + std::chrono::hours{h} +
           std::chrono::minutes{m};
  }
  // A missing error log counts as empty text, so a check for a message fails on its own terms.
  std::string errors() const {
    return root.exists("/var/www/html/damvex_err.log") ? root.read("/var/www/html/damvex_err.log") : "";
  }
};

TEST_F(DailyWork, RunsOnceADayAtTwentyThreeFiftyNine) {
  set_time("2026-03-10 23:58:59");
  run_cycle();
  EXPECT_FALSE(logged(start_line));

  set_time("2026-03-10 23:59:00");
  run_cycle();
  // The second cycle sees the same clock time, but the first has moved the due time to the 11th,
  // so every count stays at 1.
  run_cycle();
  EXPECT_EQ(count_logged(start_line), 1);
  EXPECT_EQ(count_logged(backup_line), 1);
  EXPECT_EQ(count_logged(evaluation_line), 1);
  EXPECT_EQ(zeitpunkt_naechste_ueberpruefung_automatische_konfigurationsanpassung, at(11, 23, 59));
  EXPECT_TRUE(blockierung_automatische_konfigurationsanpassung.load());
}

TEST_F(DailyWork, AFailingBackupStillEvaluatesAndEndsItsWatchdogBlock) {
  // A managed file that cannot be opened fails the backup.
  root.write("/var/www/html/unlesbar.dat", "1");
  root.fs().fail_opens_of(root_path("/var/www/html/unlesbar.dat"), EIO, 1);
  daily_adjustment_step();

  EXPECT_TRUE(logged(backup_line));
  EXPECT_THAT(errors(), HasSubstr("Datei nicht lesbar: " + root_path("/var/www/html/unlesbar.dat")));
  // The flag is set although the backup failed, so a failed backup is not tried again on the same
  // day.
  EXPECT_TRUE(automatisches_backup_durchgefuehrt);
  EXPECT_TRUE(logged(std::string(evaluation_line) + "0, Grenzwert: 10"));
  EXPECT_FALSE(main_watchdog_block.get().ok);

  // Later that day the backup is not made again.
  zeitpunkt_naechste_ueberpruefung_automatische_konfigurationsanpassung = at(10, 23, 59);
  // With the due time put back to the 10th the step is due again, and the backup flag left by the
  // first run is what holds the backup back.
  daily_adjustment_step();
  EXPECT_EQ(count_logged(backup_line), 1);
  EXPECT_TRUE(logged("[automatische Konfigurationsanpassung]: SKIP - heutiges Backup liegt bereits vor"));
}

TEST_F(DailyWork, ABlockOfTheDewPointAlarmSkipsTheEvaluationButNotTheBackup) {
  blockierung_automatische_konfigurationsanpassung = true;
  const std::size_t mails = root.queued_mails().size();

  daily_adjustment_step();

  EXPECT_TRUE(logged(backup_line));
  EXPECT_TRUE(logged(blocked_line));
  EXPECT_FALSE(logged(evaluation_line));
  EXPECT_EQ(root.queued_mails().size(), mails);
  // A blocked run still moves the due time on by a day; otherwise the step would stay due in the
  // following cycles.
  EXPECT_EQ(zeitpunkt_naechste_ueberpruefung_automatische_konfigurationsanpassung, at(11, 23, 59));
}

TEST_F(DailyWork, ARoomMonitorWithoutPlugsOnlyBacksUp) {
  struct Case {
    const char* name;
    bool plugs, tp_plugs;
    bool evaluates;
  };
  for (const Case c : {Case{"no plugs", false, false, false}, Case{"dehumidifier plugs", true, false, true},
                       Case{"dew-point plugs", false, true, true}}) {
    SCOPED_TRACE(c.name);
    change_settings([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 0; });
    ble_sensor_detect = c.plugs;
    ble_sensor_tp_detect = c.tp_plugs;
    // An evaluating case leaves the block set, and each case sets the backup flag and moves the
    // due time to the 11th. Without these three resets the dew-point case would find nothing to do
    // after the dehumidifier case.
    blockierung_automatische_konfigurationsanpassung = false;
    automatisches_backup_durchgefuehrt = false;
    zeitpunkt_naechste_ueberpruefung_automatische_konfigurationsanpassung = at(10, 23, 59);
    // The log keeps growing over the cases, so each one compares with the counts taken just before
    // its own step.
    const int backups = count_logged(backup_line);
    const int evaluations = count_logged(evaluation_line);

    daily_adjustment_step();

    EXPECT_EQ(count_logged(backup_line), backups + 1);
    EXPECT_EQ(count_logged(evaluation_line), evaluations + (c.evaluates ? 1 : 0));
    // The evaluation itself sets the block; a run that only backs up leaves it open.
    EXPECT_EQ(blockierung_automatische_konfigurationsanpassung.load(), c.evaluates);
  }
  ble_sensor_detect = false;
  ble_sensor_tp_detect = false;
}

}  // namespace
}  // namespace damvex
