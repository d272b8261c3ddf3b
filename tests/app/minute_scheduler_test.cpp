/*
 * Checks how the scheduler rebuilds its per-minute switching table, resets its state at a day
 * change and runs the hourly merge. The tests fill shared global state, put files below the
 * fixture's root directory where needed, then call either run_cycle or single steps, and compare
 * the globals, the relay pin and the logs. The rebuild is requested through config_aenderung,
 * which day_change_step also raises, so that step comes before rebuild_step where both are called.
 * A rule that runs through the rebuild tests is the split at the current minute: a setting change
 * touches only the minutes after it, while a day change starts from an emptied table.
 */
#include "app/minute_scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/daily_adjustment.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/icing_pause.hpp"
#include "controller/climate/switching_rules.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "controller/switching/weekly_timetable.hpp"
#include "foundation/device/environment_probes.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "support/scheduler_fixture.hpp"

namespace damvex {
namespace {

using testing::SchedulerTest;

class MinuteScheduler : public SchedulerTest {
 protected:
  std::string day_file_path() const { return root.path("/var/www/html/messdaten_" + std::string(heute) + ".csv"); }
};

// ---- the rebuild

// Within the day the current minute stays as the last pass decided it, relay and run start
// included: the next pass decides on the new values.
TEST_F(MinuteScheduler, ASettingChangeEndsTheSpecialStatesAndTakesThePlanFromTheNextMinuteOn) {
  after_start_pass();
  // Minute 700 is the first one after the run in minutes 600 to 699 set up below, so the start of
  // the off-run agrees with the table.
  relais_schaltzeit = 700;  // the off-run began when the run earlier today ended
  write_timetable(28);  // on from 14:00
  schalttabelle_inminuten.fill(0);
  for (int m = 600; m < 700; ++m) {
    schalttabelle_inminuten[static_cast<std::size_t>(m)] = 1;  // a run earlier today
  }
  for (int m = minute_1405; m < 960; ++m) {
    schalttabelle_inminuten[static_cast<std::size_t>(m)] = 0;  // a forced pause until 16:00
  }
  // 14:05 is minute 845, and 845 + 115 = 960, so the length of the pause and its end minute below
  // describe the same pause until 16:00.
  sonderschaltung_entfeuchtet_gesamt = 115;
  pausenursache = PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT;
  lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = 960;
  zeitschaltfreigabe_aktiv = true;
  zeitschaltfreigabe_schaltzeit_startminute = 840;
  zeitschaltfreigabe_startminute = 842;
  zeitschaltfreigabe_endminute = 1440;
  zeitschaltfreigabe_urspruengliches_pausenende = 960;
  zeitschaltfreigabe_start_luftfeuchtigkeit = 61.5;
  sonderschaltung_taupunkt_gesamt = 200;
  plomvar_zwangspause_inminuten = 300;
  // Several states are lit at once, so the later comparison with LED_STATUS_NORMAL alone proves
  // that the rebuild takes back each special one.
  for (int flag : {LED_STATUS_NORMAL, LED_STATUS_FORCED_PAUSE, LED_STATUS_SOS, LED_STATUS_PLOMVAR}) {
    led_status_set(flag);
  }
  blockierung_automatische_konfigurationsanpassung = true;
  {
    // The braces release the lock before run_cycle is called; the queue state is read again later
    // under a lock of its own.
    std::lock_guard lock(email_queue_lock);
    letzte_mail_gesendet_monotonic = 12.0;
  }
  // What the minute passes stored today, while no day file can be read.
  dhtSensorTemperatur.fill(21.5);
  // These fills are the values that must survive: neither file below can replace them, so a
  // rebuild that emptied the arrays first would fail the checks at the end.
  mittelwert_wassergehalt.fill(9.5);
  root.write("/var/www/html/messdaten_" + std::string(heute) + ".csv", "kaputt\n");
  // The backup holds 1439 rows, one short of the 1440 that make up a day, and is therefore
  // reported as defective and deleted just like the unreadable main file.
  root.write("/var/www/html/messdaten_" + std::string(heute) + ".002",
             day_file(1439, [](int) { return 0.0; }, [](int) { return 0; }));
  const long counter = watchdog_counter.load();
  // Counting the pin writes beforehand shows later that the rebuild did not drive the relay at
  // all, not even to the level it already had.
  const std::size_t drives = root.gpio().drives(relais_gpio).size();
  // This flag alone requests the rebuild. The clock is not moved, so the cycle has no new minute
  // to process.
  config_aenderung = true;

  run_cycle();

  EXPECT_FALSE(config_aenderung);
  // One cycle advances the watchdog counter by exactly one, also when it contains a rebuild.
  EXPECT_EQ(watchdog_counter.load(), counter + 1);
  EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, 0);
  EXPECT_EQ(pausenursache, PAUSENURSACHE_KEINE);
  EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, -1);
  EXPECT_FALSE(zeitschaltfreigabe_aktiv);
  for (int field : {zeitschaltfreigabe_schaltzeit_startminute, zeitschaltfreigabe_startminute,
                    zeitschaltfreigabe_endminute, zeitschaltfreigabe_urspruengliches_pausenende}) {
    EXPECT_EQ(field, -1);
  }
  EXPECT_EQ(zeitschaltfreigabe_start_luftfeuchtigkeit, 0.0);
  EXPECT_EQ(sonderschaltung_taupunkt_gesamt, 0);
  EXPECT_EQ(plomvar_zwangspause_inminuten, 0);
  // Equality, not a bit test: the forced pause, SOS and Plomvar states must all be gone while the
  // normal state stays.
  EXPECT_EQ(ledwatchdog_status.load(), LED_STATUS_NORMAL);
  EXPECT_TRUE(logged("[Zwangspause]: Zwangspause nach Unterschreiten der Minimalwerte beendet"));
  EXPECT_TRUE(logged("[Taupunktalarm]: Sonderbetrieb Taupunktalarm beendet"));
  EXPECT_TRUE(logged("[Plomvar]: Zwangspause beendet"));
  // Outside a day change the limit block stays, and the mail spacing is lifted.
  EXPECT_TRUE(blockierung_automatische_konfigurationsanpassung.load());
  {
    std::lock_guard lock(email_queue_lock);
    EXPECT_FALSE(letzte_mail_gesendet_monotonic.has_value());
  }

  for (int m = 0; m < minutes_per_day; ++m) {
    // The timetable is on from minute 840, yet 840 to 845 are expected as 0 because the minutes up
    // to the current one keep their old values. The new plan shows first at minute 846, and the
    // earlier run from 600 to 699 stays as 1.
    const int want = m <= minute_1405 ? (m >= 600 && m < 700 ? 1 : 0) : 1;
    ASSERT_EQ(schalttabelle_inminuten[static_cast<std::size_t>(m)], want) << "minute " << m;
  }
  EXPECT_FALSE(relais_status.load());
  EXPECT_EQ(relais_schaltzeit.load(), 700);
  EXPECT_EQ(root.gpio().drives(relais_gpio).size(), drives);
  // The pause ended with the dehumidifier off: its next switch-on is no quick re-switch.
  EXPECT_TRUE(naechste_einschaltung_nach_neuaufbau);

  // The damaged file went, but the day in memory stays for the next write of the day file.
  EXPECT_FALSE(std::filesystem::exists(day_file_path()));
  EXPECT_FALSE(root.exists("/var/www/html/messdaten_" + std::string(heute) + ".002"));
  EXPECT_EQ(bootlog_texts(),
            (std::vector<std::string>{
                "defekte Messwertedatei vom " + std::string(heute_log) + " erkannt und geloescht",
                "defekte 2. Backup der Messwertedatei vom " + std::string(heute_log) + " erkannt und geloescht"}));
  EXPECT_EQ(dhtSensorTemperatur[0], 21.5);
  EXPECT_EQ(mittelwert_wassergehalt[1439], 9.5);
  // No new minute: no minute pass.
  EXPECT_FALSE(logged("führe Aktionen für Tagesminute"));
  EXPECT_EQ(lt_zeitinminuten_letzte_datenerfassung, minute_1405);
}

TEST_F(MinuteScheduler, ALaterRebuildReloadsTheMeasurementsButNotTheSwitchingColumn) {
  after_start_pass();
  write_timetable(28);  // on from 14:00
  schalttabelle_inminuten.fill(0);
  // 99.0 does not occur in the file, whose temperatures run from 10.0 to 16.0, so a value left
  // over from memory would be noticed.
  dhtSensorTemperatur.fill(99.0);
  // The file's column is on all day; only the start pass takes it.
  root.write("/var/www/html/messdaten_" + std::string(heute) + ".csv",
             day_file(1440, [](int i) { return 10.0 + i % 7; }, [](int) { return 1; }));
  config_aenderung = true;

  run_cycle();

  EXPECT_EQ(dhtSensorTemperatur[3], 13.0);
  // 1439 % 7 is 4, so the last row holds 14.0 and the expected water content is half of it, 7.0.
  // Checking the last minute shows that the file was read to its end.
  EXPECT_EQ(mittelwert_wassergehalt[1439], (10.0 + 1439 % 7) / 2);
  for (int m = 0; m < minutes_per_day; ++m) {
    // The file says 1 for the whole day, so the zeros up to minute 845 prove that its switching
    // column was ignored; the ones after it come from the timetable.
    ASSERT_EQ(schalttabelle_inminuten[static_cast<std::size_t>(m)], m <= minute_1405 ? 0 : 1) << "minute " << m;
  }
  EXPECT_EQ(bootlog_texts(), std::vector<std::string>{"Messwertedatei vom " + std::string(heute_log) + " eingelesen"});
}

// The plan is all 0 from the next minute on; the relay runs out the current minute and goes off
// at the next pass, which is the rebuild's off and no run that the table ended.
TEST_F(MinuteScheduler, AFailedTimetableReadSwitchesOffAtTheNextPass) {
  after_start_pass();
  // The text is well formed but has only six days, so the read fails on the day count and not on
  // the syntax.
  const std::string six_days = "var sheetData = [[1],[1],[1],[1],[1],[1]];";
  root.write("/var/www/html/schaltzeit.js", six_days);
  schalttabelle_inminuten.fill(1);
  relais_status = true;
  // Table, status flag and pin must all say on before the cycle; otherwise the later off would not
  // be a real transition.
  set_relais(true);
  relais_schaltzeit = 600;
  sensor_temperatur = 20.0;
  sensor_luftfeuchtigkeit = 45.0;  // inside the band: no rule writes the table
  // The configured pause length is kept for comparison, since the off at 14:06 must not be taken
  // for a finished run that lengthens it.
  const int pause = settings()->sonderschaltung_entfeuchtet;
  const std::size_t drives = root.gpio().drives(relais_gpio).size();
  config_aenderung = true;

  run_cycle();

  for (int m = 0; m < minutes_per_day; ++m) {
    ASSERT_EQ(schalttabelle_inminuten[static_cast<std::size_t>(m)], m <= minute_1405 ? 1 : 0) << "minute " << m;
  }
  EXPECT_TRUE(logged("Fehler beim Einlesen von " + root.path("/var/www/html/schaltzeit.js") +
                     ": sheetData hat 6 Tage statt 7 | Setze dayData und trelvix_schalttabelle_inminuten auf 0"));
  EXPECT_TRUE(relais_status.load());
  EXPECT_EQ(relais_schaltzeit.load(), 600);
  EXPECT_EQ(root.gpio().drives(relais_gpio).size(), drives);

  // 14:06 is minute 846, the first one the rebuild set to 0. Only this pass may switch the relay
  // off.
  set_time("2026-03-10 14:06:00");
  ASSERT_TRUE(wait_poll());
  run_cycle();
  EXPECT_FALSE(relais_status.load());
  EXPECT_EQ(root.gpio().level(relais_gpio), Level::low);
  EXPECT_EQ(settings()->sonderschaltung_entfeuchtet, pause);
  EXPECT_FALSE(logged("die Zwangspause bei Erreichen der Minimalwerte wird um"));
  EXPECT_TRUE(naechste_einschaltung_nach_neuaufbau);
}

// The second number of the date pair is the day of the year counted from 1: 10 March 2026 is 31 +
// 28 + 10 = 69, so 68 stands for yesterday. Both cases reset the same daily state and differ only
// in the run start, which stays 600 at the start pass and becomes 0 later.
TEST_F(MinuteScheduler, TheDayChangeResetsTheDayAndOnlyALaterOneTheRunStart) {
  struct Case {
    const char* name;
    bool start_pass;
    int relais_schaltzeit_after;
  };
  for (const Case c : {Case{"start pass", true, 600}, Case{"later day change", false, 0}}) {
    SCOPED_TRACE(c.name);
    programmstart = c.start_pass;
    lt_tag_letzte_datenerfassung = std::pair{2026, 68};
    relais_schaltzeit = 600;
    abschaltung_minimaler_taupunkt = true;
    plomvar_blockierung_grenzwertreduzierung = true;
    automatisches_backup_durchgefuehrt = true;
    anzahl_messfehler_erkannt = 7;
    schalttabelle_inminuten.fill(1);
    // Both flags are lowered first, as the previous case left them raised and the checks below
    // would otherwise pass without the step doing anything.
    tageswechsel = false;
    config_aenderung = false;

    day_change_step();

    EXPECT_EQ(lt_tag_letzte_datenerfassung, (std::pair{2026, 69}));
    EXPECT_TRUE(tageswechsel);
    EXPECT_TRUE(config_aenderung);
    EXPECT_FALSE(abschaltung_minimaler_taupunkt);
    EXPECT_FALSE(plomvar_blockierung_grenzwertreduzierung);
    EXPECT_FALSE(automatisches_backup_durchgefuehrt);
    EXPECT_EQ(anzahl_messfehler_erkannt.load(), 0);
    EXPECT_EQ(std::count(schalttabelle_inminuten.begin(), schalttabelle_inminuten.end(), 0), minutes_per_day);
    EXPECT_EQ(relais_schaltzeit.load(), c.relais_schaltzeit_after);

    // The same day again changes nothing.
    tageswechsel = false;
    // The stored day now equals today, so the step must leave the lowered flag alone; a repeated
    // call within one day must not wipe the table again.
    day_change_step();
    EXPECT_FALSE(tageswechsel);
  }
}

TEST_F(MinuteScheduler, TheRebuildOfADayChangeDefersOrClearsTheLimitBlockAndKeepsRunningStates) {
  for (const bool alarm : {true, false}) {
    SCOPED_TRACE(alarm ? "dew-point alarm active" : "no alarm");
    after_start_pass();
    // With no stored day, the current date counts as a new one, which forces a day change in both
    // passes of the loop.
    lt_tag_letzte_datenerfassung.reset();
    taupunkt_alarm = alarm;
    blockierung_automatische_konfigurationsanpassung = true;
    tageswechsel_blockierung_automatische_konfigurationsanpassung = false;
    sonderschaltung_taupunkt_gesamt = 100;

    day_change_step();
    rebuild_step();

    // With an active alarm the block stays set and the deferral flag is raised; without one the
    // block is cleared at once and nothing is deferred.
    EXPECT_EQ(tageswechsel_blockierung_automatische_konfigurationsanpassung.load(), alarm);
    EXPECT_EQ(blockierung_automatische_konfigurationsanpassung.load(), alarm);
    // A running special state outlives the day change, whereas the rebuild after a setting change
    // sets the same counter to 0.
    EXPECT_EQ(sonderschaltung_taupunkt_gesamt, 100);
  }
}

TEST_F(MinuteScheduler, ACarriedForcedPauseComesBackAtTheDayChange) {
  set_time("2026-03-11 00:00:00");
  after_start_pass();
  lt_tag_letzte_datenerfassung = std::pair{2026, 69};
  // The remainder carried over from the day before is 90 minutes. Counted from minute 0 it ends at
  // minute 90, so minutes 0 to 89 are off and 90 is the first one that follows the timetable.
  sonderschaltung_uebertrag_aus = 90;
  sonderschaltung_uebertrag_aus_pausenursache = PAUSENURSACHE_MINIMALER_TAUPUNKT;
  write_timetable(0);  // on all day
  dhtSensorTemperatur.fill(21.0);  // yesterday's values
  messung_leistungsaufnahme_entfeuchter_watt.fill(300);

  day_change_step();
  rebuild_step();

  EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, 90);
  EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, 90);
  EXPECT_EQ(pausenursache, PAUSENURSACHE_MINIMALER_TAUPUNKT);
  // The carried amount and its cause are used up here, so a further rebuild finds nothing to apply
  // a second time.
  EXPECT_EQ(sonderschaltung_uebertrag_aus, 0);
  EXPECT_EQ(sonderschaltung_uebertrag_aus_pausenursache, PAUSENURSACHE_KEINE);
  EXPECT_TRUE(logged("[Zwangspause Tageswechsel]: Restpause 90 Minuten, Pausenursache MINIMALER_TAUPUNKT"));
  for (int m = 0; m < minutes_per_day; ++m) {
    ASSERT_EQ(schalttabelle_inminuten[static_cast<std::size_t>(m)], m < 90 ? 0 : 1) << "minute " << m;
  }
  // The new day has no file yet: the tables start empty, silently.
  for (const double t : dhtSensorTemperatur) {
    ASSERT_EQ(t, 0.0);
  }
  EXPECT_EQ(std::count(messung_leistungsaufnahme_entfeuchter_watt.begin(),
                       messung_leistungsaufnahme_entfeuchter_watt.end(), 0),
            minutes_per_day);
  EXPECT_EQ(bootlog_texts(), std::vector<std::string>{});
}

// ---- the hourly merge

TEST_F(MinuteScheduler, TheHourlyMergeRunsWhenDueAndSchedulesTheNextFullHour) {
  using namespace std::chrono;
  const auto at = [](int h, int m) {
    return LocalDateTime{date::local_days{date::year{2026} / 3 / 10}} + hours{h} + minutes{m};
  };
  struct Case {
    const char* now;
    LocalDateTime due;
    bool runs;
    LocalDateTime next;
  };
  // The first case runs five minutes late and is still followed by 15:00, not 15:05, so delays do
  // not add up. The second shows that the due moment itself counts as due, the third that one
  // second before it does not and leaves the due time as it was.
  const Case cases[] = {
      {"2026-03-10 14:05:00", at(14, 0), true, at(15, 0)},
      {"2026-03-10 15:00:00", at(15, 0), true, at(16, 0)},
      {"2026-03-10 14:59:59", at(15, 0), false, at(15, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    set_time(c.now);
    ts_next_jahresdurchschnitt = c.due;
    // The log keeps growing across the cases, so only the difference tells whether this call ran
    // the merge.
    const int before = count_logged("[Aktualisierung Jahresdurchschnittswerte]: Ende");

    hourly_merge_step();

    EXPECT_EQ(count_logged("[Aktualisierung Jahresdurchschnittswerte]: Ende") - before, c.runs ? 1 : 0);
    EXPECT_EQ(ts_next_jahresdurchschnitt, c.next);
  }
  EXPECT_TRUE(root.exists("/var/www/html/messdaten_jahreswerte.dat"));
}

}  // namespace
}  // namespace damvex
