#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/minute_scheduler.hpp"
#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/icing_pause.hpp"
#include "controller/climate/daily_adjustment.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/sensors/climate_sensors.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/device/environment_probes.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/process/stop_request.hpp"
#include "foundation/startup/startup_control.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/plug_switching.hpp"
#include "support/scheduler_fixture.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

using testing::SchedulerTest;

class MainLoop : public SchedulerTest {
 protected:
  // A room inside the humidity band, so that the switching rules leave the table alone; the
  // minute table of the mean humidity holds `mean` everywhere.
  static void room_in_the_band(double mean) {
    sensor_temperatur = 20.0;
    sensor_luftfeuchtigkeit = 45.0;
    dhtSensorTemperatur.fill(20.0);
    dhtSensorLuftfeuchtigkeit.fill(45.0);
    mittelwert_luftfeuchtigkeit.fill(mean);
    taupunkt.fill(7.7);
  }
};

// ---- the wait loop

TEST_F(MainLoop, TheFirstSecondPrimesTheWeekdayAndTheNextWeekdayAsksForARebuild) {
  after_start_pass();
  lt_sekunde_ausgabe = -1;
  lt_wochentag_morgen = 99;

  EXPECT_FALSE(wait_poll());
  EXPECT_FALSE(config_aenderung);
  EXPECT_EQ(lt_wochentag_morgen, tuesday + 1);

  set_time("2026-03-11 14:05:01");
  EXPECT_FALSE(wait_poll());
  EXPECT_TRUE(config_aenderung);
  EXPECT_EQ(lt_wochentag_morgen, tuesday + 2);

  // Later seconds of the same weekday ask for nothing more.
  config_aenderung = false;
  set_time("2026-03-11 14:05:02");
  EXPECT_FALSE(wait_poll());
  EXPECT_FALSE(config_aenderung);
}

TEST_F(MainLoop, TheWaitEndsAtTheStartPassForAButtonAndAtANewMinute) {
  struct Case {
    const char* name;
    bool start_pass;
    int button;
    bool measured;  // the newest stored minute holds the room's values
    bool new_second;
    bool new_minute;
    bool ends;
  };
  const Case cases[] = {
      {"nothing new", false, 0, true, true, false, false},
      {"start pass", true, 0, false, true, false, true},
      {"button at a new second", false, 2, true, true, false, true},
      {"button within the same second", false, 2, true, false, false, false},
      // It would only stay pending: the second's other duties come first.
      {"button that cannot be served yet", false, 2, false, true, false, false},
      {"new minute", false, 0, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    after_start_pass();
    programmstart = c.start_pass;
    taste_aktion = c.button;
    minute_der_raumwerte = minute_1405;
    mittelwert_luftfeuchtigkeit.fill(c.measured ? 50.0 : 0.0);
    mittelwert_wassergehalt.fill(c.measured ? 9.0 : 0.0);
    if (c.new_second) {
      lt_sekunde_ausgabe = -1;
    }
    if (c.new_minute) {
      lt_zeitinminuten_letzte_datenerfassung = minute_1405 - 1;
    }
    EXPECT_EQ(wait_poll(), c.ends);
  }
  taste_aktion = 0;
}

// A pass that runs across its minute stores the room's values under its own minute and marks the
// next one as done; one of 23:59 that ends at 00:00 marks minute 0 of a day whose change has not
// run yet, whose table entry still holds 00:00 of the day before. A press that comes meanwhile is
// handled in the next second from the values stored last, and a web command written with it runs
// in the second after.
TEST_F(MainLoop, APressAfterAPassThatCrossedItsMinuteStartsTheCurveFromTheValuesStoredLast) {
  struct Case {
    const char* name;
    const char* pass_at;
    const char* crossed_at;
    const char* press_handled_at;
    const char* command_at;
    int measured;  // the pass's minute
    int done;      // the minute it marks as done
    double stale_h, stale_wc;  // what the done minute's entries hold
  };
  const Case cases[] = {
      {"a pass that crosses its minute", "2026-03-10 14:05:59", "2026-03-10 14:06:00", "2026-03-10 14:06:01",
       "2026-03-10 14:06:02", minute_1405, minute_1405 + 1, 0.0, 0.0},
      {"a 23:59 pass that ends at 00:00", "2026-03-10 23:59:59", "2026-03-11 00:00:00", "2026-03-11 00:00:01",
       "2026-03-11 00:00:02", minutes_per_day - 1, 0, 55.5, 8.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_time(c.pass_at);
    after_start_pass();
    lt_zeitinminuten_letzte_datenerfassung = c.measured - 1;
    room_in_the_band(0.0);
    mittelwert_wassergehalt.fill(0.0);
    minute_at(mittelwert_luftfeuchtigkeit, c.done) = c.stale_h;
    minute_at(mittelwert_wassergehalt, c.done) = c.stale_wc;
    schalttabelle_inminuten.fill(0);
    // The clock turns while the pass writes its files, after the room's values are stored.
    bool crossed = false;
    root.fs().on_rename([&](const std::string&, const std::string&) {
      if (!crossed && minute_der_raumwerte == c.measured) {
        crossed = true;
        set_time(c.crossed_at);
      }
    });

    ASSERT_TRUE(wait_poll());
    run_cycle();
    root.fs().on_rename(nullptr);
    ASSERT_TRUE(crossed);
    ASSERT_EQ(minute_der_raumwerte, c.measured);
    ASSERT_EQ(lt_zeitinminuten_letzte_datenerfassung, c.done);
    const double h = p_round(minute_at(mittelwert_luftfeuchtigkeit, c.measured), 2);
    const double wc = p_round(minute_at(mittelwert_wassergehalt, c.measured), 2);
    ASSERT_GT(h, 0.0);
    ASSERT_GT(wc, 0.0);

    taste_aktion = 2;
    root.write("/var/www/html/action_press.json",
               R"({"schema_version":1,"action":"switching_times_reload","request_id":"r1","payload":{}})");
    config_aenderung = false;
    set_time(c.press_handled_at);
    ASSERT_TRUE(wait_poll());
    run_cycle();
    EXPECT_EQ(taste_aktion.load(), 0);
    EXPECT_EQ(minimale_luftfeuchtigkeit_einschaltperiode, h);
    EXPECT_EQ(maximale_luftfeuchtigkeit_einschaltperiode, h);
    EXPECT_EQ(minimaler_wassergehalt_einschaltperiode, wc);
    EXPECT_EQ(maximaler_wassergehalt_einschaltperiode, wc);
    EXPECT_EQ(minimale_luftfeuchtigkeit_zeitpunkt, c.done);

    set_time(c.command_at);
    wait_poll();
    EXPECT_FALSE(root.exists("/var/www/html/action_press.json"));
    EXPECT_TRUE(config_aenderung);
    EXPECT_TRUE(logged("[Action]: Schaltzeiten neu laden request_id=r1"));
    std::filesystem::remove(root.path("/var/www/html/verbose.log"));
  }
}

// A press that waits for a measured minute leaves every second's web commands to run.
TEST_F(MainLoop, APressThatCannotBeServedYetLeavesTheSecondToTheWebCommands) {
  after_start_pass();
  minute_der_raumwerte = -1;  // before the start pass's minute
  taste_aktion = 2;
  for (const char* second : {"2026-03-10 14:05:01", "2026-03-10 14:05:02"}) {
    SCOPED_TRACE(second);
    config_aenderung = false;
    root.write("/var/www/html/action_wait.json",
               R"({"schema_version":1,"action":"switching_times_reload","request_id":"w","payload":{}})");
    set_time(second);
    EXPECT_TRUE(wait_poll());  // the command's result ends the wait
    EXPECT_FALSE(root.exists("/var/www/html/action_wait.json"));
    EXPECT_TRUE(config_aenderung);
    run_cycle();
    EXPECT_EQ(taste_aktion.load(), 2);
  }
  EXPECT_EQ(count_logged("[Action]: Schaltzeiten neu laden request_id=w"), 2);
  taste_aktion = 0;
}

TEST_F(MainLoop, ACalibrationHoldsTheRelayEverySecondAndTheMinuteStillComes) {
  after_start_pass();
  lt_sekunde_ausgabe = -1;
  lt_zeitinminuten_letzte_datenerfassung = minute_1405 - 1;
  laufende_leistungskalibrierung = true;
  leistungskalibrierung_start_monotonic = platform().clock.monotonic();

  // The poll that begins a second holds the relay and skips the minute test ...
  EXPECT_FALSE(wait_poll());
  EXPECT_EQ(root.gpio().level(relais_gpio), Level::high);
  EXPECT_TRUE(relais_status.load());
  EXPECT_TRUE(relais_status_alt.load());
  // ... the next one of the same second makes it.
  EXPECT_TRUE(wait_poll());
}

// One process per signal: the stop sequence runs once per process.
struct StopSignalCase {
  int signal;
  const char* line;
};

class MainLoopStopSignal : public MainLoop, public ::testing::WithParamInterface<StopSignalCase> {};

TEST_P(MainLoopStopSignal, DuringAPassEndsInOrderAtTheNextPoll) {
  const StopSignalCase& c = GetParam();
  after_start_pass();
  lt_zeitinminuten_letzte_datenerfassung = minute_1405 - 1;
  // The signal thread takes the signal while the pass is due, as it would while the pass runs.
  install_shutdown_signal_handlers();
  root.runner().send_stop_signal(c.signal);
  root.runner().close_stop_signals();
  join_shutdown_signal_thread();

  run_cycle();  // the minute pass completes
  EXPECT_EQ(lt_zeitinminuten_letzte_datenerfassung, minute_1405);
  EXPECT_EQ(exit_code_of(wait_poll), 0);
  EXPECT_EQ(testing::last_of(bootlog_texts()), c.line);
}

INSTANTIATE_TEST_SUITE_P(Signals, MainLoopStopSignal,
                         ::testing::Values(StopSignalCase{SIGTERM, "Programm mit STOP SERVICE normal beendet"},
                                           StopSignalCase{SIGINT, "Programm mit CTRL-C normal beendet"}),
                         [](const ::testing::TestParamInfo<StopSignalCase>& info) {
                           return std::string(info.param.signal == SIGTERM ? "Sigterm" : "Sigint");
                         });

TEST_F(MainLoop, AStopRequestWithoutAReasonEndsAsAStopOfTheService) {
  after_start_pass();
  shutdown_reason.set(std::string());
  shutdown_event.set();

  EXPECT_EQ(exit_code_of(wait_poll), 0);
  EXPECT_EQ(testing::last_of(bootlog_texts()), "Programm mit STOP SERVICE normal beendet");
}

// ---- the cycle

TEST_F(MainLoop, TheStartPassIsADayChangeThatKeepsTheRunStartAndListsTheDayFiles) {
  write_timetable(48);  // off all day
  root.write("/var/www/html/messdaten_2026.03.09.csv", day_file(1440, [](int) { return 20.0; }, [](int) { return 0; }));
  root.write("/var/www/html/messdaten_2026.03.09.002", "copy of yesterday");
  root.write("/var/www/html/messdaten_2026.03.10.csv", day_file(1440, [](int) { return 20.0; }, [](int) { return 0; }));
  relais_schaltzeit = 600;  // as the device-off record left it
  sensor_temperatur = 20.0;
  sensor_luftfeuchtigkeit = 50.0;
  const long counter = watchdog_counter.load();

  EXPECT_TRUE(wait_poll());
  run_cycle();

  EXPECT_EQ(watchdog_counter.load(), counter + 1);
  EXPECT_EQ(relais_schaltzeit.load(), 600);
  EXPECT_FALSE(programmstart);
  EXPECT_FALSE(tageswechsel);
  EXPECT_EQ(lt_tag_letzte_datenerfassung, (std::pair{2026, 69}));
  EXPECT_EQ(lt_zeitinminuten_letzte_datenerfassung, minute_1405);
  EXPECT_TRUE(logged("alle Aktionen für Tagesminute 845 durchgeführt"));
  // The day-change tail cleans the copies and lists the files, today's last.
  EXPECT_FALSE(root.exists("/var/www/html/messdaten_2026.03.09.002"));
  EXPECT_EQ(root.read("/var/www/html/messdaten_fileliste.dat"),
            "/var/www/html/messdaten_2026.03.09.csv\n/var/www/html/messdaten_2026.03.10.csv");
  // The on-period extremes restart: the humidity from the minute's table, the water content from
  // the latest sensor values.
  EXPECT_EQ(minimale_luftfeuchtigkeit_einschaltperiode, 50.0);
  EXPECT_EQ(maximale_luftfeuchtigkeit_einschaltperiode, 50.0);
  EXPECT_EQ(minimaler_wassergehalt_einschaltperiode, 8.66);
  EXPECT_EQ(maximaler_wassergehalt_einschaltperiode, 8.66);
  for (const int zeitpunkt : {minimale_luftfeuchtigkeit_zeitpunkt, maximale_luftfeuchtigkeit_zeitpunkt,
                              minimaler_wassergehalt_zeitpunkt, maximaler_wassergehalt_zeitpunkt}) {
    EXPECT_EQ(zeitpunkt, minute_1405);
  }
  EXPECT_TRUE(logged("Tageswechsel: aktuelle maximale Luftfeuchtigkeit: 50.0%"));
  EXPECT_TRUE(logged("Tageswechsel: aktuelle minimaler Wassergehalt: 8.66 g/cbm"));
  EXPECT_EQ(plomvar_name_html, "Plomvar");
  EXPECT_EQ(plomvar_wert_html, "n/v");
}

// ---- midnight inside a cycle

// Where midnight falls while the main thread is busy: inside the pass's wait for the room's
// values, after the day-change test of its cycle; inside the Standard plugs' power wait after the
// room's values; inside the 23:59 backup. The old day's run carries 60 minutes into the new day,
// and the owner presses the button (action 1) at 00:00:20.
enum class Midnight { sensor_wait, plug_wait, backup };

struct MidnightCase {
  const char* name;
  Midnight where;
  const char* cycle_at;
};

class MainLoopAtMidnight : public MainLoop, public ::testing::WithParamInterface<MidnightCase> {
 protected:
  static constexpr std::string_view morgen = "2026.03.11";

  // Tuesday's tables hold 20 °C everywhere; the new day's minutes measure 21 °C.
  void tuesday_at(const char* time) {
    set_time(time);
    after_start_pass();
    lt_zeitinminuten_letzte_datenerfassung = clock_values().lt_zeitinminuten - 1;
    write_timetable(48);  // off all day
    room_in_the_band(45.0);
    sensor_temperatur = 21.0;
    schalttabelle_inminuten.fill(0);
    std::fill(schalttabelle_inminuten.begin() + 1380, schalttabelle_inminuten.end(), 1);
    sonderschaltung_uebertrag_ein = 60;
    relais_status = true;
    set_relais(true);
    relais_schaltzeit = 1380;
  }
  std::size_t relay_off_edges() {
    std::size_t n = 0;
    for (const FakeGpio::Drive& d : root.gpio().edges(relais_gpio)) {
      n += d.level == Level::low ? 1 : 0;
    }
    return n;
  }
  // The temperature column of a day file's rows, by minute.
  std::vector<std::string> temperatures(std::string_view datum) const {
    std::vector<std::string> column;
    const std::vector<std::string> lines = split_lines(root.read("/var/www/html/messdaten_" + std::string(datum) + ".csv"));
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::vector<std::string> fields = split_at(lines[i], ',');
      column.push_back(fields.size() > 2 ? fields[2] : "");
    }
    return column;
  }
  void poll_and_cycle(const char* time) {
    set_time(time);
    while (!wait_poll()) {
    }
    run_cycle();
  }
};

TEST_P(MainLoopAtMidnight, ThePassKeepsItsDayAndThePressAfterItStands) {
  const MidnightCase& c = GetParam();
  tuesday_at(c.cycle_at);
  const std::size_t off_edges = relay_off_edges();
  switch (c.where) {
    case Midnight::sensor_wait:
      // No reading yet: the pass waits, and the first one comes at 00:00:01.
      sensor_luftfeuchtigkeit = std::numeric_limits<double>::quiet_NaN();
      root.clock().on_sleep([] {
        update_localtime_pass(platform().clock.wall());
        if (clock_values().lt_tag_id == std::pair{2026, 70} && clock_values().lt_sekunde >= 1) {
          sensor_luftfeuchtigkeit = 45.0;
        }
      });
      break;
    case Midnight::plug_wait:
      // The Standard plug is on and confirmed, but its power sample does not come: 45 s of wait.
      ble_sensor_detect = true;
      ble_communication_status = true;
      standard_ble_mark_on_requested();
      standard_ble_mark_switch_result("on", true);
      ble_power_hist_clear("std");
      root.clock().on_sleep([] { update_localtime_pass(platform().clock.wall()); });
      break;
    case Midnight::backup:
      zeitpunkt_naechste_ueberpruefung_automatische_konfigurationsanpassung = platform().clock.local_now().naive();
      automatisches_backup_durchgefuehrt = false;
      write_json_config("nomail");  // what a backup must hold
      root.fs().on_rename([&](const std::string&, const std::string& to) {
        if (to.find("/backup_") != std::string::npos && clock_values().lt_zeitinminuten == minutes_per_day - 1) {
          set_time("2026-03-11 00:00:20");
          taste_aktion = 1;
        }
      });
      break;
  }

  ASSERT_TRUE(wait_poll());
  run_cycle();
  root.clock().on_sleep(nullptr);
  root.fs().on_rename(nullptr);
  ASSERT_EQ(clock_values().lt_tag_id, (std::pair{2026, 70}));
  if (c.where == Midnight::plug_wait) {
    // The pass finished as Tuesday's last: its day file and extremes are Tuesday's.
    ASSERT_EQ(minute_der_raumwerte, minutes_per_day - 1);
    EXPECT_EQ(testing::last_of(temperatures(heute)), "21.0");
    EXPECT_EQ(testing::last_of(split_lines(root.read("/var/www/html/min_max.csv"))).substr(0, 10), "10.03.2026");
    EXPECT_FALSE(root.exists("/var/www/html/messdaten_" + std::string(morgen) + ".csv"));
  } else {
    // The new day began before the room's values were stored.
    ASSERT_EQ(minute_der_raumwerte, 0);
    EXPECT_EQ(lt_tag_letzte_datenerfassung, (std::pair{2026, 70}));
  }
  EXPECT_EQ(relay_off_edges(), off_edges);

  // The press comes at 00:00:20. A day change that ran is not followed by the weekday rollover's
  // rebuild, which would end what the new day carried over as if the settings had changed; one
  // still to come takes it up.
  taste_aktion = 1;
  set_time("2026-03-11 00:00:21");
  const bool served_now = wait_poll();
  EXPECT_EQ(config_aenderung, c.where == Midnight::plug_wait);
  if (served_now) {
    run_cycle();
  }
  EXPECT_EQ(relay_off_edges(), off_edges + (served_now ? 1 : 0));
  poll_and_cycle("2026-03-11 00:01:00");
  if (!served_now) {
    // Served once a minute of the new day has been measured, not undone by the day change.
    EXPECT_EQ(relay_off_edges(), off_edges);
    poll_and_cycle("2026-03-11 00:01:01");
  }
  EXPECT_EQ(taste_aktion.load(), 0);
  poll_and_cycle("2026-03-11 00:02:00");

  EXPECT_FALSE(relais_status.load());
  EXPECT_EQ(root.gpio().level(relais_gpio), Level::low);
  EXPECT_EQ(relay_off_edges(), off_edges + 1);
  EXPECT_TRUE(led_status_has(LED_STATUS_FORCED_PAUSE));
  EXPECT_EQ(std::count(schalttabelle_inminuten.begin(), schalttabelle_inminuten.end(), 1), 0);
  // Wednesday's file holds only Wednesday's minutes.
  const std::vector<std::string> mittwoch = temperatures(morgen);
  ASSERT_EQ(mittwoch.size(), static_cast<std::size_t>(minutes_per_day));
  for (std::size_t m = 0; m < mittwoch.size(); ++m) {
    ASSERT_TRUE(mittwoch[m] == "21.0" || mittwoch[m] == "00.0") << "minute " << m << ": " << mittwoch[m];
  }
  EXPECT_EQ(mittwoch[2], "21.0");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MainLoopAtMidnight,
    ::testing::Values(MidnightCase{"SensorWait", Midnight::sensor_wait, "2026-03-10 23:59:58"},
                      MidnightCase{"PlugPowerWait", Midnight::plug_wait, "2026-03-10 23:59:30"},
                      MidnightCase{"Backup", Midnight::backup, "2026-03-10 23:59:00"}),
    [](const ::testing::TestParamInfo<MidnightCase>& info) { return std::string(info.param.name); });

// ---- the counters of the minute pass

TEST_F(MainLoop, NetRunMinutesCountOnlyWhileTheRelayIsOnWithoutAFault) {
  struct Case {
    const char* name;
    bool relay;
    bool fault;
    int counted;
  };
  const Case cases[] = {
      {"relay on", true, false, 3},
      {"relay on with a device fault", true, true, 0},
      {"relay off", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    after_start_pass();
    relais_status = c.relay;
    schalttabelle_inminuten.fill(c.relay ? 1 : 0);  // the relay decision keeps the relay as it is
    room_in_the_band(45.0);
    geraetestoerung_status = c.fault;
    entfeuchtungsdauer_minuten = 0;
    const std::int64_t messdauer = messdauer_absolut_inminuten;
    const std::int64_t betriebsdauer = betriebsdauer_absolut_inminuten;
    const int lines = count_logged("netto Betriebszeit Entfeuchter: ");

    for (int pass = 0; pass < 3; ++pass) {
      minute_pass();
    }

    EXPECT_EQ(entfeuchtungsdauer_minuten, c.counted);
    EXPECT_EQ(count_logged("netto Betriebszeit Entfeuchter: ") - lines, c.counted);
    EXPECT_EQ(messdauer_absolut_inminuten, messdauer + 3);
    EXPECT_EQ(betriebsdauer_absolut_inminuten, betriebsdauer + 3);
  }
  EXPECT_TRUE(logged("netto Betriebszeit Entfeuchter: 0 Minuten"));
  EXPECT_TRUE(logged("netto Betriebszeit Entfeuchter: 1 Minute\n"));
  EXPECT_TRUE(logged("netto Betriebszeit Entfeuchter: 2 Minuten"));
}

TEST_F(MainLoop, TheClockCheckStartsEvery61stPassAndTheIcingCountdownRunsFrom120) {
  after_start_pass();
  std::vector<int> icing;
  for (int pass = 1; pass <= 183; ++pass) {
    minute_pass();
    if (pass == 1 || pass == 120 || pass == 121) {
      icing.push_back(enteisungs_timer);
    }
  }
  std::vector<int> checks;
  int pass = 1;
  for (const std::string& line : verbose_rests()) {
    if (line == "pruefe NTP-Synchronisation") {
      checks.push_back(pass);
    } else if (line.starts_with("alle Aktionen fuer Tagesminute")) {
      ++pass;
    }
  }
  EXPECT_EQ(checks, (std::vector<int>{61, 122, 183}));
  EXPECT_EQ(ntp_polling_counter, 60);
  EXPECT_EQ(icing, (std::vector<int>{119, 0, 120}));
  EXPECT_EQ(count_logged("Enteisungstimer neu gestellt"), 1);
  EXPECT_TRUE(logged("Ueberpruefung NTP-Synchronisation in 1 Minute\n"));
}

// ---- the loop-level failure handling

TEST_F(MainLoop, AFailingStepRestartsTheDeviceOrEndsATestInstallation) {
  struct Case {
    const char* name;
    bool beta;
    bool reason_unwritable;
  };
  const Case cases[] = {
      {"device", false, false},
      {"test installation", true, false},
      {"reason file cannot be written", false, true},
  };
  const std::string reason_file = root.path("/var/www/html/reboot_alive.dat");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(reason_file);
    std::filesystem::remove(root.path("/var/www/html/damvex_err.log"));
    beta_environment_flag = c.beta;
    root.fs().fail_rename_to(reason_file, c.reason_unwritable ? EIO : 0);
    set_time("2026-03-10 14:05:00");
    after_start_pass();
    lt_zeitinminuten_letzte_datenerfassung = minute_1405 - 1;
    // A clock record beyond the last minute of the day: a fault that no step expects, which
    // escapes the minute pass.
    ClockValues beyond = clock_values();
    beyond.lt_zeitinminuten = minutes_per_day;
    publish_clock_values(beyond);
    const int reboots = count_logged("[system_reboot] ---------- Programmende / REBOOT ----------");
    const int exits = count_logged("---------- Programmende ----------");

    EXPECT_EQ(exit_code_of(minute_scheduler), 0);

    EXPECT_EQ(testing::last_of(bootlog_texts()),
              "Programm-Exception im Hauptprogramm aufgetreten - das Geraet startet neu");
    const std::string errors = root.read("/var/www/html/damvex_err.log");
    EXPECT_NE(errors.find("Tagesminute ausserhalb 0..1439: 1440"), std::string::npos) << errors;
    if (c.reason_unwritable) {
      EXPECT_FALSE(root.exists("/var/www/html/reboot_alive.dat"));
      EXPECT_NE(errors.find("reboot_alive.dat"), std::string::npos) << errors;
    } else {
      EXPECT_EQ(root.read("/var/www/html/reboot_alive.dat"), "Reboot nach Programm-Exception im Hauptprogramm\n");
    }
    EXPECT_EQ(count_logged("[system_reboot] ---------- Programmende / REBOOT ----------") - reboots, c.beta ? 0 : 1);
    EXPECT_EQ(count_logged("---------- Programmende ----------") - exits, c.beta ? 1 : 0);
  }
}

}  // namespace
}  // namespace damvex
