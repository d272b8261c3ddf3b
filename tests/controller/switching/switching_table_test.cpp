/*
 * Checks how the day's switching table is written, shown and turned into relay switches. The
 * shared state is schalttabelle_inminuten, one value per minute with 1 for on and 0 for off, and
 * the sonderschaltung_uebertrag values, which take a run past midnight into the next day.
 * set_schalttabelle fills both, relay_decision_step compares the current minute with relais_status
 * and switches, and schaltzeiten_anzeigen turns the table into text. The tests of SwitchingDay
 * then run the day change and the rebuild, which use up the carried minutes.
 */
#include "controller/switching/switching_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/switching_rules.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/switching/device_off.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/relay.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/console.hpp"
#include "foundation/text/session_facts.hpp"
#include "support/scheduler_fixture.hpp"
#include "tank/tank_services.hpp"

namespace damvex {
namespace {

class SwitchingTable : public testing::SchedulerTest {
 protected:
  // Splits a minute of the day into a clock time, so 607 becomes 10:07. The minute must lie in 0
  // to 1439, since 1440 would give 24:00.
  void at_minute(int minute) { set_time(fmt::format("2026-03-10 {:02}:{:02}:00", minute / 60, minute % 60)); }

  // The first minute in [from, to) whose value is not `value`; none when all are.
  static std::optional<int> differs(int from, int to, int value) {
    // An empty range finds no difference. The case that writes nothing relies on this, as its
    // written_to equals its starting minute.
    for (int m = from; m < to; ++m) {
      if (schalttabelle_inminuten[static_cast<std::size_t>(m)] != value) {
        return m;
      }
    }
    return std::nullopt;
  }

  std::vector<std::string> mail_files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root.path("/var/www/html"))) {
      if (e.path().filename().string().rfind("email.", 0) == 0) {
        names.push_back(e.path().filename().string());
      }
    }
    return names;
  }
};

// ---- set_schalttabelle

TEST_F(SwitchingTable, RunsEndOnAHalfHourAndCarryPastMidnight) {
  const std::string taupunkt(PAUSENURSACHE_MINIMALER_TAUPUNKT);
  const std::string feuchte(PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT);
  const std::string keine(PAUSENURSACHE_KEINE);
  struct Carry {
    int ein;
    int aus;
    std::string ursache;
  };
  struct Case {
    const char* name;
    int minute;
    bool is_on;
    int dauer;
    bool uebertrag;
    std::string pausenursache;
    Carry before;
    int written_to;  // minutes [minute, written_to) take the run's value; the rest keep the other
    Carry after;
    std::string line;
  };
  // A run ends on the next half hour: 607 + 90 = 697 becomes 720, 601 + 0 becomes 630, and 600 + 0
  // stays 600 and writes nothing. What passes midnight is carried if asked for: 1400 + 120 = 1520
  // becomes 1530, which leaves 90 minutes for tomorrow. A carry in the same direction gives way to
  // a longer one only, so an off-run of 30 replaces neither 90 nor its cause, and a carry the
  // other way is cleared. The last case ends exactly at 1440 and leaves the old carry alone.
  const std::vector<Case> cases = {
      {"on 90 at 10:07", 607, true, 90, false, keine, {0, 0, keine}, 720, {0, 0, keine},
       "setze Ein-Zeit von Minute 607 (10:07 Uhr) bis Minute 720 (12:00 Uhr)"},
      {"off 0 on a half hour writes nothing", 600, false, 0, false, keine, {0, 0, keine}, 600, {0, 0, keine},
       "setze Aus-Zeit von Minute 600 (10:00 Uhr) bis Minute 600 (10:00 Uhr)"},
      {"off 0 a minute later", 601, false, 0, false, keine, {0, 0, keine}, 630, {0, 0, keine},
       "setze Aus-Zeit von Minute 601 (10:01 Uhr) bis Minute 630 (10:30 Uhr)"},
      {"off 120 with carry", 1400, false, 120, true, taupunkt, {30, 0, keine}, 1440, {0, 90, taupunkt},
       "merke Aus-Zeit (morgen) von Minute 0 (00:00 Uhr) bis Minute 90 (01:30 Uhr) vor"},
      {"a shorter second pause keeps the carry and its cause", 1410, false, 60, true, feuchte, {0, 90, taupunkt}, 1440,
       {0, 90, taupunkt}, "setze Aus-Zeit von Minute 1410 (23:30 Uhr) bis Minute 1440 (24:00 Uhr)"},
      {"a longer one replaces both", 1410, false, 150, true, feuchte, {0, 90, taupunkt}, 1440, {0, 120, feuchte},
       "merke Aus-Zeit (morgen) von Minute 0 (00:00 Uhr) bis Minute 120 (02:00 Uhr) vor"},
      {"off without carry drops the carry", 1410, false, 120, false, feuchte, {30, 90, taupunkt}, 1440, {0, 0, keine},
       "setze Aus-Zeit von Minute 1410 (23:30 Uhr) bis Minute 1440 (24:00 Uhr)"},
      {"on 60 without carry clears both", 1420, true, 60, false, keine, {30, 90, taupunkt}, 1440, {0, 0, keine},
       "setze Ein-Zeit von Minute 1420 (23:40 Uhr) bis Minute 1440 (24:00 Uhr)"},
      {"on with carry takes the larger on-run", 1400, true, 120, true, keine, {120, 90, taupunkt}, 1440,
       {120, 0, keine}, "merke Ein-Zeit (morgen) von Minute 0 (00:00 Uhr) bis Minute 120 (02:00 Uhr) vor"},
      {"on 20 ending at midnight leaves the carry", 1400, true, 20, true, keine, {30, 90, taupunkt}, 1440,
       {30, 90, taupunkt}, "setze Ein-Zeit von Minute 1400 (23:20 Uhr) bis Minute 1440 (24:00 Uhr)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at_minute(c.minute);
    // The table is filled with the opposite of the run's value, so each minute the call writes
    // stands out. The three range checks below then cover the whole day without a gap.
    const int other = c.is_on ? 0 : 1;
    schalttabelle_inminuten.fill(other);
    sonderschaltung_uebertrag_ein = c.before.ein;
    sonderschaltung_uebertrag_aus = c.before.aus;
    sonderschaltung_uebertrag_aus_pausenursache = c.before.ursache;

    set_schalttabelle(c.is_on, c.dauer, c.uebertrag, c.pausenursache);

    EXPECT_EQ(differs(0, c.minute, other), std::nullopt);
    EXPECT_EQ(differs(c.minute, c.written_to, 1 - other), std::nullopt);
    EXPECT_EQ(differs(c.written_to, minutes_per_day, other), std::nullopt);
    EXPECT_EQ(sonderschaltung_uebertrag_ein, c.after.ein);
    EXPECT_EQ(sonderschaltung_uebertrag_aus, c.after.aus);
    EXPECT_EQ(sonderschaltung_uebertrag_aus_pausenursache, c.after.ursache);
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
}

// ---- the relay decision

TEST_F(SwitchingTable, EachSwitchOffByTheTableLengthensTheForcedPause) {
  struct Case {
    const char* name;
    int watt;
    int before;
    bool table_on;
    bool calibration;
    int after;
    bool rebuilt = false;  // a settings save's rebuild turned the minute off
  };
  // A switch-off by the table adds 2 minutes as long as the sum stays within 1439: 1437 becomes
  // 1439, while 1438 stays as it is and is not raised by 1. No watts, no switch-off, a running
  // calibration or an off from the rebuild each leave the value alone.
  const Case cases[] = {
      {"90 becomes 92", 175, 90, false, false, 92},     {"1437 becomes 1439", 175, 1437, false, false, 1439},
      {"1438 stays", 175, 1438, false, false, 1438},    {"a room monitor keeps it", 0, 90, false, false, 90},
      {"no switch-off, no change", 175, 90, true, false, 90},
      {"a calibration holds the relay, not the table", 175, 90, false, true, 90},
      {"the rebuild's off keeps it", 175, 90, false, false, 90, true},
  };
  after_start_pass();
  write_json_config("nomail");  // a settings file to compare with, so that a change could be mailed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    change_settings([&](Settings& s) {
      s.leistungsaufnahme_entfeuchter_watt = c.watt;
      s.sonderschaltung_entfeuchtet = c.before;
    });
    // Written again with this case's value, so that a difference found after the step can only
    // come from a save made by the step itself.
    write_json_config("nomail");
    const std::optional<std::string> before = read_file_text(ConfigFileNameJson());
    laufende_leistungskalibrierung = c.calibration;
    schalttabelle_inminuten.fill(c.table_on ? 1 : 0);
    schalttabelle_vom_neuaufbau_aus.reset();
    // Marks the current minute alone, and in the last case only. There the relay still switches
    // off, but the forced pause stays at 90 and the next switch-on is flagged.
    schalttabelle_vom_neuaufbau_aus.set(static_cast<std::size_t>(clock_values().lt_zeitinminuten), c.rebuilt);
    naechste_einschaltung_nach_neuaufbau = false;
    set_relais(true);
    relais_status = true;

    relay_decision_step();

    EXPECT_EQ(settings()->sonderschaltung_entfeuchtet, c.after);
    const std::optional<std::string> after = read_file_text(ConfigFileNameJson());
    const bool saved = after != before;
    EXPECT_EQ(saved, c.after != c.before);
    if (saved) {
      EXPECT_NE(after->find(std::to_string(c.after)), std::string::npos);
      EXPECT_TRUE(logged(fmt::format("die Zwangspause bei Erreichen der Minimalwerte wird um {} Minuten auf {} "
                                     "Minuten erhoeht",
                                     c.after - c.before, c.after)));
    }
    EXPECT_TRUE(mail_files().empty());
    EXPECT_EQ(relais_status.load(), c.table_on);
    // The switch-on after the rebuild's off is no quick re-switch.
    EXPECT_EQ(naechste_einschaltung_nach_neuaufbau, c.rebuilt);
    // The log also holds the lines of earlier cases, so the rebuilt case has to stay last: any
    // case after it would find its line and fail.
    EXPECT_EQ(logged("der Entfeuchter wird nach dem Neuaufbau der Schalttabelle ausgeschaltet"), c.rebuilt);
  }
  laufende_leistungskalibrierung = false;
}

TEST_F(SwitchingTable, TheRelayFollowsTheTableAndIsCheckedAtEveryDayStart) {
  struct Case {
    const char* name;
    int minute;
    bool relay;
    int table;
    bool set_relais_called;
    const char* line;
  };
  const Case cases[] = {
      {"day start with the relay already off", 0, false, 0, true,
       "setze Relais-Status: notwendige Pruefung / Schaltung bei Tagesstart"},
      {"an unchanged minute", 5, false, 0, false, nullptr},
      {"off to on", 605, false, 1, true, "setze Relais-Status: notwendige Schaltung bei Minutenwechsel aus -> EIN"},
      {"on to off", 606, true, 0, true, "setze Relais-Status: notwendige Schaltung bei Minutenwechsel ein -> AUS"},
  };
  change_settings([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 0; });  // no forced-pause save here
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at_minute(c.minute);
    set_relais(c.relay);
    relais_status = c.relay;
    schalttabelle_inminuten.fill(c.table);
    minute_at(mittelwert_luftfeuchtigkeit, c.minute) = 52.5;
    minute_at(taupunkt, c.minute) = 9.25;
    // Preset to the opposite of the table, and after the set_relais above, which would overwrite
    // it. A call by the step flips the flag to the table's value; in the unchanged minute it stays
    // true although the table is 0, which proves that no call was made.
    tankmessung_software_schaltwunsch = !c.table;  // set_relais records the demand

    relay_decision_step();

    EXPECT_EQ(tankmessung_software_schaltwunsch.load(), c.set_relais_called ? c.table != 0 : c.table == 0);
    EXPECT_EQ(relais_status.load(), c.table != 0);
    EXPECT_EQ(root.gpio().level(relais_gpio), c.table ? Level::high : Level::low);
    if (c.line) {
      EXPECT_TRUE(logged(c.line));
      EXPECT_TRUE(logged(std::string("der Entfeuchter wurde ") + (c.table ? "ein" : "aus") +
                         "geschaltet, aktuelle Luftfeuchtigkeit: 52.5%, unterer Grenzwert: 35%, oberer Grenzwert: "
                         "55%, aktueller Taupunkt: 9.25, unterer Grenzwert: 4.5"));
    }
  }
}

// ---- the view and the run-time texts

TEST_F(SwitchingTable, RunTimeTextsCountFromTheOnPeriodOrTheLastSwitchOff) {
  using namespace std::chrono;
  const auto now = date::floor<microseconds>(platform().clock.wall());
  struct Case {
    const char* name;
    bool relay;
    int run_minutes;
    std::optional<OffsetDateTime> off;
    const char* text;
  };
  // With the relay off, the text counts from the last switch-off and drops seconds, so 25:03:59
  // gives 25h.03m. With the relay on, the 125 net minutes count and the switch-off 30 hours ago is
  // ignored. An unknown or future switch-off gives zero, not a negative time, and 100 hours are
  // not split into days.
  const Case cases[] = {
      {"25 h 3 min after a switch-off", false, 0, OffsetDateTime{now - hours{25} - minutes{3} - seconds{59}, hours{1}},
       "25h.03m"},
      {"on for 125 net minutes", true, 125, OffsetDateTime{now - hours{30}, hours{1}}, "02h.05m"},
      {"no switch-off known", false, 0, std::nullopt, "00h.00m"},
      {"a switch-off ahead of the clock", false, 0, OffsetDateTime{now + minutes{10}, hours{1}}, "00h.00m"},
      {"more than four days", false, 0, OffsetDateTime{now - hours{100}, hours{1}}, "100h.00m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relais_status = c.relay;
    entfeuchtungsdauer_minuten = c.run_minutes;
    relais_device_off_dt.set(c.off);
    schaltzeiten_anzeigen();
    EXPECT_EQ(relais_dauer_html, c.text);
  }
  // 3 * 1440 + 61 = 4381 minutes: three days, one hour and one minute. This text does split off
  // days, unlike the one above.
  messdauer_absolut_inminuten = 3 * 1440 + 61;
  schaltzeiten_anzeigen();
  EXPECT_EQ(messdauer_absolut_html, "0003d.01h.01m");
}

TEST_F(SwitchingTable, TheViewListsThePeriodsWithTheHumidityTakenAtTheirEnd) {
  at_minute(720);
  schalttabelle_inminuten.fill(0);
  for (int m = 600; m < 720; ++m) {
    schalttabelle_inminuten[static_cast<std::size_t>(m)] = 1;
  }
  schalttabelle_luftfeuchtigkeit.fill(std::string(schalttabelle_luftfeuchtigkeit_leer));
  // Minute 720 is the current one and the end of the on-run from 600 to 719, so 48.26 shows up in
  // that row, rounded to 48.3. The off-run before it ended at 10:00 without a value being taken
  // and keeps its placeholder.
  minute_at(mittelwert_luftfeuchtigkeit, 720) = 48.26;
  interactive_session = true;
  ::testing::internal::CaptureStdout();
  schaltzeiten_anzeigen();
  const std::string console = ::testing::internal::GetCapturedStdout();
  interactive_session = false;

  EXPECT_EQ(schalttabelle_text[0], "A: 00:00-10:00    . %");
  EXPECT_EQ(schalttabelle_text[1], "E: 10:00-12:00  48.3%");
  EXPECT_EQ(schalttabelle_text[2], "A: 12:00-00:00    . %");
  // Rows without a period are 21 blanks, as wide as a filled row, so the console columns stay
  // aligned.
  EXPECT_EQ(schalttabelle_text[3], std::string(21, ' '));
  EXPECT_EQ(schalttabelle_text[47], std::string(21, ' '));
  // The current (off) period in blue, the first row with its neighbours 16 and 32 entries on.
  EXPECT_NE(console.find("\x1b[8;1fA: 00:00-10:00    . %        " + std::string(21, ' ')), std::string::npos);
  EXPECT_NE(console.find(std::string(color::BLUE) + "A: 12:00-00:00  " + std::string(color::BLUE) + "  . %"),
            std::string::npos);
}

TEST_F(SwitchingTable, TheFillRefreshMarksATrackerThatHasNotBegun) {
  struct Case {
    bool tracker;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.tracker ? "tracker before its first capture" : "no tracker");
    set_wassertank_tracker(
        c.tracker ? std::make_shared<FillScoreTracker>(root.path("/var/www/html/damvex_fuellstand")) : nullptr,
        IncrementParams{});
    // Emptied first, so the text checked below must come from this call and not from the previous
    // case. A tracker without a capture has to give the same texts as no tracker.
    fuellstand_wassertank_prozent_html.set("");
    wassertank_fuellstand_aktualisieren();
    EXPECT_EQ(fuellstand_wassertank_prozent_html.get(),
              "n/v &bull; <font color=\"blue\">L<sub><small>0</small></sub></font>");
    EXPECT_EQ(fuellstand_wassertank_prozent.get(), "n/v");
    EXPECT_EQ(fuellstand_wassertank_restzeit.get(), "n/v");
  }
  EXPECT_TRUE(logged("Fuellstand Wassertank: n/v, vorraussichtliche Restlaufzeit: n/v"));
  EXPECT_TRUE(logged("[Fuellstandsberechnung V3L]: raw=0.000 corrected=0.000 capacity=None model=None | cycle=0 "
                     "started=False moisture_seen=False"));
}

// ---- the scheduler's steps that the table and the relay carry

class SwitchingDay : public SwitchingTable {
 protected:
  // The loop at midnight of Wednesday after Tuesday's last pass, with a plan that is on all day.
  void midnight() {
    set_time("2026-03-11 00:00:00");
    after_start_pass();
    // Year and day of the year: 10 March is 31 + 28 + 10 = 69. As the clock already shows 11
    // March, the next step sees a new day.
    lt_tag_letzte_datenerfassung = std::pair{2026, 69};
    write_timetable(0);
  }
  // Runs the two steps in this order and without a check in between, so the tests judge the table
  // and the relay after the rebuild.
  void day_change() {
    day_change_step();
    rebuild_step();
  }
};

TEST_F(SwitchingDay, ACarriedPauseTurnsTheNewDaysFirstMinutesOff) {
  midnight();
  sonderschaltung_uebertrag_aus = 90;
  sonderschaltung_uebertrag_aus_pausenursache = PAUSENURSACHE_MINIMALER_TAUPUNKT;
  day_change();
  // The carried 90 minutes cover minutes 0 to 89, and the plan applies from 90 on. Both carry
  // values are cleared afterwards, so the same pause can't come back at the following midnight.
  EXPECT_EQ(differs(0, 90, 0), std::nullopt);
  EXPECT_EQ(differs(90, minutes_per_day, 1), std::nullopt);
  EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, 90);
  EXPECT_EQ(pausenursache, PAUSENURSACHE_MINIMALER_TAUPUNKT);
  EXPECT_EQ(sonderschaltung_uebertrag_aus, 0);
  EXPECT_EQ(sonderschaltung_uebertrag_aus_pausenursache, PAUSENURSACHE_KEINE);
  EXPECT_EQ(root.gpio().level(relais_gpio), Level::low);
}

TEST_F(SwitchingDay, ACarriedOnRunAndAnEconomyPauseComeBackAtMidnight) {
  struct Case {
    const char* name;
    int timetable_from;  // slot from which the weekly plan is on; 48: off all day
    int ein;
    int plomvar;
    int run_to;  // minutes [0, run_to) take the carried value
    int value;
  };
  // The 45 minutes from midnight are rounded up to the half hour at 60. In both cases the plan is
  // the opposite of the expected value, so the first hour can only come from the carry or the
  // pause.
  const Case cases[] = {
      {"on-run of 60 minutes into an off day", 48, 60, 0, 60, 1},
      {"economy pause of 45 minutes over midnight", 0, 0, 45, 60, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated for each case because the day change of the previous one has used up the new day.
    // It writes a plan that is on all day, which the next line replaces.
    midnight();
    write_timetable(c.timetable_from);
    set_relais(false);
    sonderschaltung_uebertrag_ein = c.ein;
    plomvar_zwangspause_inminuten = c.plomvar;
    day_change();
    EXPECT_EQ(differs(0, c.run_to, c.value), std::nullopt);
    EXPECT_EQ(differs(c.run_to, minutes_per_day, 1 - c.value), std::nullopt);
    EXPECT_EQ(sonderschaltung_uebertrag_ein, 0);
    EXPECT_EQ(root.gpio().level(relais_gpio), c.value ? Level::high : Level::low);
  }
}

TEST_F(SwitchingDay, TheStartPassOfARoomMonitorKeepsTheRestOfTheDayOff) {
  write_timetable(0);
  change_settings([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 0; });
  day_change();
  // The plan is on all day, so the off minutes from 14:05 on result from the 0 watts of a room
  // monitor. The minutes before that are not checked.
  EXPECT_EQ(differs(minute_1405, minutes_per_day, 0), std::nullopt);
  EXPECT_FALSE(relais_status.load());
  EXPECT_EQ(root.gpio().level(relais_gpio), Level::low);
}

TEST_F(SwitchingDay, AfterTheStartPassTheRunStartsAtTheSwitchOrAtTheOffRunsFirstMinute) {
  struct Case {
    const char* name;
    int on_until;  // the day file's column is on before this minute, off from it
    int on_from;   // and on again from this one
    int schaltzeit;
    Level pin;
  };
  // In the first case the column is on from minute 780, so 14:05 lies in an on-run: the relay
  // switches on now and the run counts from this minute. In the second it is off from 780 while
  // the relay is off already. Nothing switches, and the start is taken from the first minute of
  // the off-run, 780.
  const Case cases[] = {
      {"table on: the switch is now", 0, 780, minute_1405, Level::high},
      {"table off: the off-run began at 13:00", 780, minutes_per_day, 780, Level::low},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write("/var/www/html/messdaten_" + std::string(heute) + ".csv",
               day_file(1440, [](int) { return 20.0; },
                        [&](int i) { return i < c.on_until || i >= c.on_from ? 1 : 0; }));
    set_relais(false);  // as at a start
    // Together with the missing last day, this makes each case run as a start pass. The switch
    // minute is zeroed as well, so that a result from the previous case can't pass for a new one.
    programmstart = true;
    lt_tag_letzte_datenerfassung.reset();
    relais_schaltzeit = 0;
    day_change();
    EXPECT_EQ(relais_schaltzeit.load(), c.schaltzeit);
    EXPECT_EQ(root.gpio().level(relais_gpio), c.pin);
  }
}

}  // namespace
}  // namespace damvex
