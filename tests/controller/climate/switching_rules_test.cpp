/*
 * Sets up one minute of a simulated day, runs the switching rules once and checks what they leave
 * behind: the table of 1440 on/off minutes, the pause counters, the relay, the status texts, log
 * lines and queued mails. The fixture works on the same namespace-level state as the rules, so a
 * value set in one loop pass stays until it is overwritten. The clock has to be published before
 * room values are stored, because they are written at the current minute. Tests either call the
 * rules directly, which leaves the relay as it was set, or go through minute(), which also lets
 * the relay follow the table.
 */
#include "controller/climate/switching_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/minute_scheduler.hpp"
#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/history/measurement_files.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "controller/switching/weekly_timetable.hpp"
#include "foundation/files/rotating_copies.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "platform/platform.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/mime_reader.hpp"
#include "tank/tank_services.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Defaults: MAX 55, MIN 35, A 120, E 90, TPMIN 4.5, W 175.
class SwitchingRules : public testing::LifecycleTest {
 protected:
  // Publishing 10:00 here gives now() and room() a valid minute, 600, before a test sets its own
  // time.
  SwitchingRules() {
    mail_device();
    at(10, 0);
  }

  // Index of the current minute, 0 to 1439, taken from the published clock and not from the
  // platform clock that minute() advances.
  int now() const { return clock_values().lt_zeitinminuten; }

  // Publishes the clock at hh:mm of 15 January 2025.
  static void at(int hh, int mm, int tag = 15) {
    // Built anew on each call, so nothing carries over from the clock published before. The minute
    // of the day is derived from hh and mm because the minute tables are indexed by it: 10:17
    // gives 617. Only the day can vary, which the midnight test uses to move on to the 16th.
    ClockValues clock;
    clock.lt_jahr = 2025;
    clock.lt_monat = 1;
    clock.lt_tag = tag;
    clock.lt_stunde = hh;
    clock.lt_minute = mm;
    clock.lt_zeitinminuten = hh * 60 + mm;
    clock.lt_tag_id = {2025, tag};
    publish_clock_values(clock);
  }

  // The room's mean humidity and dew point at the current minute.
  void room(double h, double tp = 10.0) {
    // Only the entry of the current minute is written. A call before at() would put the values at
    // the old minute, and the rules would then read whatever the new minute holds.
    minute_at(mittelwert_luftfeuchtigkeit, now()) = h;
    minute_at(taupunkt, now()) = tp;
  }

  // The relay follows the table as the relay decision would: the run's start is recorded at each
  // switching, the monotonic time at each switch-off.
  void follow_table() {
    // The table is read after the rules have run, so a pause or run created in this very minute
    // already moves the relay.
    const bool on = minute_at(schalttabelle_inminuten, now()) != 0;
    // Nothing is recorded while the state stays the same. Otherwise the start of the run would
    // move on with each pass and the minimum on-time would never be reached.
    if (on != relais_status.load()) {
      relais_status = on;
      relais_schaltzeit = now();
      if (!on) {
        relais_ausschaltzeit_monotonic.set(platform().clock.monotonic());
      }
    }
  }

  // One minute pass as far as the rules go: a minute of time, the room, the rules, the relay.
  void minute(int hh, int mm, double h, double tp = 10.0) {
    // The monotonic clock moves by 60 seconds per call, however far hh:mm jumps: going from 12:00
    // to 14:00 is still one minute for it. The relay comes last because it needs the table the
    // rules have just changed.
    root.clock().advance(60);
    at(hh, mm);
    room(h, tp);
    switching_rules_step();
    follow_table();
  }

  // The dehumidifier running since `seit` (a minute of the day).
  static void running_since(int seit) {
    // Sets the relay directly, without a switching. The rules measure the run length from this
    // minute, so 600 at a clock of 10:20 means a run of 20 minutes. The monotonic switch-off time
    // is left alone.
    relais_status = true;
    relais_schaltzeit = seit;
  }

  // A forced pause for the minimum humidity until `ende`, with its minutes left.
  static void humidity_pause_until(int ende, int rest) {
    // The minutes left and the end are set independently and need not agree with the clock. The
    // cause matters as much as the end, because a timetable release applies to a humidity pause
    // but not to a dew-point pause.
    sonderschaltung_entfeuchtet_gesamt = rest;
    lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = ende;
    pausenursache = PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT;
    led_status_set(LED_STATUS_FORCED_PAUSE);
  }

  // The weekly plan's row for today: on from `von` to `bis` (exclusive).
  static void timetable_block(int von, int bis) {
    // The plan starts out all zero and replaces the previous one as a whole, so a second call
    // leaves no remainder of the first block. Since `bis` is exclusive, 1440 is allowed and means
    // a block up to midnight.
    MinuteTable<int> plan{};
    std::fill(plan.begin() + von, plan.begin() + bis, 1);
    trelvix_schalttabelle_inminuten.set(plan);
  }

  // Compares the half-open range from `from` to before `to`. Two calls that share a boundary
  // therefore check both sides of a switching point, and an empty range counts as true.
  static bool table_is(int from, int to, int value) {
    for (int m = from; m < to; ++m) {
      if (schalttabelle_inminuten[static_cast<std::size_t>(m)] != value) {
        return false;
      }
    }
    return true;
  }

  // Names of the mails waiting in the queue, each of which mail() can open. An empty list proves
  // that no mail was sent.
  std::vector<std::string> queue() {
    return root.queued_mails();
  }
  // Reads the queued file back and splits it into headers and parts, so tests check the mail as it
  // would go out and not the calls that built it.
  testing::MimeMessage mail(const std::string& name) {
    return testing::parse_mime(root.read("/var/www/html/" + name));
  }
  static bool day_file_written() {
    // Looks at the rotating copies of the current day, and one existing copy is enough, so the
    // test does not depend on which slot was written.
    const RotatingCopies files(dateiname_messdaten(messdaten_datum(clock_values())));
    return std::any_of(files.copies().begin(), files.copies().end(),
                       [](const std::string& f) { return std::filesystem::exists(f); });
  }
  std::string saved_wert(int nummer) {
    // Reads the settings file itself, so it shows what was saved and not just what is in memory.
    // The values are stored there as text, hence the comparisons with std::to_string.
    return parse_json(root.read("/var/www/html/damvex_config_json.dat"))["config"][config_key(nummer)]["Wert"]
        .get<std::string>();
  }
};

// ---- half-hour ends

TEST_F(SwitchingRules, ForcedPauseEndsOnTheFirstHalfHourAfterItsLength) {
  struct Case {
    int hh, mm;
    int laenge;
    int ende;
  };
  // The end is the first half hour strictly after now plus 90 minutes. From 10:17 (617) the sum is
  // 707, so the pause ends at 720 and lasts 103 minutes. From 10:30 (630) the sum is 720, itself a
  // half hour, so the end moves on to 750 and the pause lasts the full 120.
  for (const Case c : {Case{10, 17, 103, 720}, Case{10, 0, 120, 720}, Case{10, 29, 91, 720}, Case{10, 30, 120, 750}}) {
    SCOPED_TRACE(::testing::PrintToString(c.hh * 60 + c.mm));
    // A table that is on all day shows exactly which minutes the pause clears, and that the
    // minutes before now and from the end onward keep their value.
    schalttabelle_inminuten.fill(1);
    // With the relay off there is no run whose minimum on-time could hold the pause back.
    relais_status = false;
    at(c.hh, c.mm);
    room(35.0);
    switching_rules_step();
    const int jetzt = c.hh * 60 + c.mm;
    // The countdown has taken this minute already.
    EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, c.laenge - 1);
    EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, c.ende);
    EXPECT_TRUE(table_is(jetzt, c.ende, 0));
    EXPECT_TRUE(table_is(c.ende, minutes_per_day, 1));
    EXPECT_TRUE(table_is(0, jetzt, 1));
  }
}

// Unlike a pause, an on-run may end exactly on its computed minute. From 10:00 the 120 minutes
// lead to 720, which is kept, while from 10:17 they lead to 737, which is rounded up to 750. The
// starting humidity of 55 equals the upper limit, so reaching it is enough to switch on.
TEST_F(SwitchingRules, OnRunEndsOnTheFirstHalfHourAtOrAfterItsLength) {
  struct Case {
    int hh, mm;
    int ende;
  };
  for (const Case c : {Case{10, 17, 750}, Case{10, 0, 720}}) {
    schalttabelle_inminuten.fill(0);
    relais_status = false;
    at(c.hh, c.mm);
    room(55.0);
    switching_rules_step();
    EXPECT_TRUE(table_is(c.hh * 60 + c.mm, c.ende, 1)) << c.hh << ":" << c.mm;
    EXPECT_TRUE(table_is(c.ende, minutes_per_day, 0)) << c.hh << ":" << c.mm;
  }
  EXPECT_EQ(automatik_name_html, "<B>Automatikbetrieb</B>");
  // The bold part covers the measured value and the limit it has reached, while the lower limit
  // stays plain.
  EXPECT_EQ(automatik_wert_html, "35%  <  <B>&#8960; 55.00%  &ge;  55%</B>");
}

// A pause from 23:10 (1390) would end at 1390 + 90 = 1480, rounded up to 1500. The table has only
// 1440 minutes, so today's end is cut to 1440 and the other 60 minutes are carried over with their
// cause. The total of 110 minutes is not cut. It reads 109 because the current minute has already
// been counted.
TEST_F(SwitchingRules, PauseBeforeMidnightCarriesItsRestWithItsCause) {
  running_since(600);
  schalttabelle_inminuten.fill(1);
  at(23, 10);
  room(34.5);
  switching_rules_step();

  EXPECT_TRUE(table_is(1390, minutes_per_day, 0));
  EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, 1440);
  EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, 109);
  EXPECT_EQ(sonderschaltung_uebertrag_aus, 60);
  EXPECT_EQ(sonderschaltung_uebertrag_aus_pausenursache, PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT);
  ASSERT_EQ(queue().size(), 1U);
  // The mail names the real end, 1500 - 1440 = 60, as 01:00 of the next day and not the cut end at
  // midnight.
  EXPECT_THAT(mail(queue()[0]).parts[0].content,
              HasSubstr(_row("Zwangspause bis&nbsp;&nbsp;", "01:00 Uhr (morgen)", cr)));
}

// ---- minimum on-time, the switch-off and its mail

TEST_F(SwitchingRules, NoPauseBeforeTheMinimumOnTimeAndOneMailAtTheSwitchOff) {
  running_since(600);
  schalttabelle_inminuten.fill(1);
  // The run started at 10:00, so these passes see lengths of 20 to 29 minutes. The humidity is
  // already at the lower limit, but the minimum on-time of 30 minutes holds the switch-off back.
  for (int mm = 20; mm < 30; ++mm) {
    minute(10, mm, 35.0);
    EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, 0) << "10:" << mm;
    EXPECT_TRUE(relais_status.load());
  }
  // The last waiting minute, 10:29, is logged in the singular and the first, 10:20, in the plural.
  EXPECT_TRUE(logged("[automatisch Ausschalten] - Pruefung nach Mindesteinschaltzeit 30 Minuten moeglich (noch 1 "
                     "Minute)"));
  EXPECT_TRUE(logged("(noch 10 Minuten)"));
  // Waiting for the minimum on-time has no side effects: no mail goes out and no day file is
  // written before the actual switch-off.
  EXPECT_TRUE(queue().empty());
  EXPECT_FALSE(day_file_written());

  // At 10:30 the run is exactly 30 minutes long, which is enough. The pause end is 630 + 90 = 720,
  // moved on to 750.
  minute(10, 30, 35.0);
  EXPECT_FALSE(relais_status.load());
  EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, 750);
  EXPECT_TRUE(led_status_has(LED_STATUS_FORCED_PAUSE));
  ASSERT_EQ(queue().size(), 1U);
  EXPECT_EQ(mail(queue()[0]).header("Subject"), "Unterer Grenzwert erreicht");
  // The day file is written at the switch-off (the minute pass writes it only after the rules).
  EXPECT_TRUE(day_file_written());

  // The lower limit persists: the pause is created anew every minute and its end moves on, while
  // no further mail goes out (the spacing of normal mails would allow it by now).
  root.clock().advance(1000);
  // 631 + 90 = 721 still rounds to 750, so the end does not change. At 11:01 the sum is 751 and
  // the end moves on to 780.
  minute(10, 31, 35.0);
  EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, 750);
  minute(11, 1, 35.0);
  EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, 780);
  EXPECT_TRUE(table_is(661, 780, 0));
  EXPECT_EQ(queue().size(), 1U);
}

// The run is only 20 minutes old, so the minimum on-time does not protect it from the dew-point
// limit. A dew point of 4.5 equals the limit and already counts as reached. The run-on has to be
// cancelled in the same pass, because a running one would skip the switch-off rule. The pause end
// is 620 + 90 = 710, rounded up to 720.
TEST_F(SwitchingRules, MinimumDewPointStopsAtOnceAndCancelsTheDewPointRunOn) {
  running_since(600);
  schalttabelle_inminuten.fill(1);
  sonderschaltung_taupunkt_gesamt = 100;
  minute(10, 20, 45.0, 4.5);

  EXPECT_EQ(sonderschaltung_taupunkt_gesamt, 0);
  EXPECT_FALSE(relais_status.load());
  EXPECT_EQ(pausenursache, PAUSENURSACHE_MINIMALER_TAUPUNKT);
  EXPECT_TRUE(abschaltung_minimaler_taupunkt);
  EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, 720);
  ASSERT_EQ(queue().size(), 1U);
  const std::string body = mail(queue()[0]).parts[0].content;
  EXPECT_THAT(body, HasSubstr(_row("Aktueller Taupunkt", "4.50&deg; C", cr) +
                              _row("Minimaler Taupunkt", "4.50&deg; C", cr)));
  // The humidity of 45 lies between its limits, so the mail gives only the dew-point rows as the
  // reason.
  EXPECT_THAT(body, Not(HasSubstr("Luftfeuchtigkeit")));
}

// The humidity of 30 is below the lower limit and the run is 60 minutes old, so without the run-on
// this pass would start a pause. The dew point of 8.0 stays above its minimum, which would
// otherwise cancel the run-on.
TEST_F(SwitchingRules, DewPointRunOnSkipsTheSwitchOffRule) {
  running_since(600);
  schalttabelle_inminuten.fill(1);
  sonderschaltung_taupunkt_gesamt = 100;
  minute(11, 0, 30.0, 8.0);
  EXPECT_TRUE(relais_status.load());
  EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, 0);
  EXPECT_TRUE(logged("[automatisch Ausschalten] - überspringe Pruefung während aktivem Taupunktalarm"));
}

TEST_F(SwitchingRules, RunLengthAcrossMidnightIsNeverNegative) {
  // Switched on at 23:00 yesterday (as restored from the device-off file): at 00:30 the run is
  // 90 minutes long, so the minimum on-time is over.
  running_since(1380);
  schalttabelle_inminuten.fill(1);
  // The start minute is larger than the current one, so a day is added: 30 + 1440 - 1380 = 90. A
  // plain difference would be -1350 and would block the switch-off. The new pause runs to 30 + 90
  // = 120, moved on to 150.
  minute(0, 30, 35.0);
  EXPECT_FALSE(relais_status.load());
  EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, 150);
}

// ---- quick re-switch and the self-adjusting settings

TEST_F(SwitchingRules, QuickReswitchLengthensTheOnRun) {
  struct Case {
    int pause_s;
    bool stoerung;
    int a_vorher;
    int a_nachher;
  };
  // The pause counts in whole minutes and up to 30 of them are quick: 30 minutes 59 seconds still
  // lengthens the run, 31 minutes does not. The step is 20 minutes with a ceiling of 1440, so 1430
  // grows by only 10 and 1440 not at all. A device fault suppresses the change.
  for (const Case c : {Case{25 * 60, false, 120, 140}, Case{30 * 60 + 59, false, 120, 140},
                       Case{31 * 60, false, 120, 120}, Case{25 * 60, true, 120, 120},
                       Case{25 * 60, false, 1430, 1440}, Case{25 * 60, false, 1440, 1440}}) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.pause_s, c.stoerung, c.a_vorher}));
    change_settings([&](Settings& s) { s.sonderschaltung_automatisch_entfeuchten = c.a_vorher; });
    geraetestoerung_status = c.stoerung;
    relais_status = false;
    schalttabelle_inminuten.fill(0);
    // The switch-off is placed in the past, measured from the current monotonic time, so the cases
    // need no waiting and the clock can stay at 10:25.
    relais_ausschaltzeit_monotonic.set(platform().clock.monotonic() - c.pause_s);
    at(10, 25);
    room(56.0);
    switching_rules_step();
    EXPECT_EQ(settings()->sonderschaltung_automatisch_entfeuchten, c.a_nachher);
  }
  EXPECT_TRUE(logged("[pruefe automatisch Einschalten]: Einschalten nach Pause von 25 Minuten"));
  EXPECT_TRUE(logged("[pruefe automatisch Einschalten]: Einschaltdauer um 20 Minuten auf 140 verlaengert"));
  EXPECT_TRUE(logged("[pruefe automatisch Einschalten]: keine Anpassung waehrend Gerätestörung"));
  EXPECT_TRUE(logged("[pruefe automatisch Einschalten]: Einschaltdauer um 10 Minuten auf 1440 verlaengert"));
  // The grown length waits for the next save of any component.
  EXPECT_FALSE(root.exists("/var/www/html/damvex_config_json.dat"));
}

// Without a recorded switch-off there is no pause length to judge, so the on-run keeps its 120
// minutes although the humidity is over the upper limit.
TEST_F(SwitchingRules, NoQuickReswitchBeforeTheFirstSwitchOffIsKnown) {
  at(10, 25);
  room(56.0);
  switching_rules_step();
  EXPECT_EQ(settings()->sonderschaltung_automatisch_entfeuchten, 120);
  EXPECT_FALSE(logged("Einschalten nach Pause von"));
}

TEST_F(SwitchingRules, TooLongPauseShortensPauseAndLowerLimitOnce) {
  struct Case {
    int e, min;
    double tp;
    int e_neu, min_neu;
  };
  // The pause of 140 drops to 128, 125 stops at 120, and 90, already below that, stays as it is.
  // The lower limit drops by one but not below 35. In the last case the dew point of 4.0 is under
  // its minimum, so only the pause is shortened and the limit stays at 40.
  for (const Case c : {Case{140, 40, 10.0, 128, 39}, Case{125, 35, 10.0, 120, 35}, Case{90, 36, 10.0, 90, 35},
                       Case{140, 40, 4.0, 128, 40}}) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.e, c.min, static_cast<int>(c.tp)}));
    change_settings([&](Settings& s) {
      s.sonderschaltung_entfeuchtet = c.e;
      s.minimale_luftfeuchtigkeit = c.min;
    });
    // A switch-on that finds the humidity above MAX + 1 marks the last pause as too long.
    lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = -1;
    // The previous case has left a pause and a running relay behind. A pause end still ahead would
    // keep the switch-on rule from running, so these values are reset before the switch-on.
    sonderschaltung_entfeuchtet_gesamt = 0;
    relais_status = false;
    at(10, 0);
    // The limit for the mark is 55 + 1 = 56, and 56.5 lies above it.
    room(56.5);
    switching_rules_step();
    EXPECT_TRUE(sonderschaltung_entfeuchtet_verkleinern);
    // The first reaching of the lower limits adjusts, whether or not the pause starts now.
    running_since(620);
    // The run began at 10:20 and is 10 minutes old, too short for a humidity switch-off. The
    // adjustment happens all the same, and the mark is used up by it.
    at(10, 30);
    room(30.0, c.tp);
    switching_rules_step();
    EXPECT_FALSE(sonderschaltung_entfeuchtet_verkleinern);
    EXPECT_EQ(settings()->sonderschaltung_entfeuchtet, c.e_neu);
    EXPECT_EQ(settings()->minimale_luftfeuchtigkeit, c.min_neu);
    if (c.e_neu != c.e || c.min_neu != c.min) {
      // Setting 17 is the pause length and 16 the lower limit. Both are read from the file, so
      // unlike the grown on-run this adjustment is saved at once.
      EXPECT_EQ(saved_wert(17), std::to_string(c.e_neu));
      EXPECT_EQ(saved_wert(16), std::to_string(c.min_neu));
    }
    // Once only.
    at(10, 31);
    room(30.0, c.tp);
    // The limits are still undercut, but the mark is gone, so a second pass must not shorten
    // anything again.
    switching_rules_step();
    EXPECT_EQ(settings()->sonderschaltung_entfeuchtet, c.e_neu);
    EXPECT_EQ(settings()->minimale_luftfeuchtigkeit, c.min_neu);
  }
  EXPECT_TRUE(logged("[automatisch Ausschalten] - Reduzierung der minimalen Luftfeuchtigkeit um 1%, minimale "
                     "Luftfeuchtigkeit: 39%"));
  EXPECT_TRUE(logged("[automatisch Ausschalten] - es erfolgt keine Reduzierung der Grenzwerte (Taupunkt)"));
  // Saved without the change mail: the one mail is that of the dew-point switch-off.
  ASSERT_EQ(queue().size(), 1U);
  EXPECT_EQ(mail(queue()[0]).header("Subject"), "Unterer Grenzwert erreicht");
}

// ---- timetable release

class TimetableRelease : public SwitchingRules {
 protected:
  // Common start for the release tests: a block from 12:00 to 16:00 inside a humidity pause that
  // lasts until 18:00, with the table off. Tests that need another block or pause end overwrite
  // these values before their first pass.
  TimetableRelease() {
    timetable_block(720, 960);
    schalttabelle_inminuten.fill(0);
    humidity_pause_until(1080, 400);
  }
};

TEST_F(TimetableRelease, BlockRunsAndRestoresThePauseWhenTheLowerLimitWasNotReached) {
  minute(12, 0, 45.0);  // F = (35 + 55) / 2 = 45
  EXPECT_TRUE(zeitschaltfreigabe_aktiv);
  // The release begins at the current minute and lasts to the end of the block. The old pause end
  // is kept aside, since the pause itself is cleared and 1080 would otherwise be lost.
  EXPECT_EQ(zeitschaltfreigabe_schaltzeit_startminute, 720);
  EXPECT_EQ(zeitschaltfreigabe_startminute, 720);
  EXPECT_EQ(zeitschaltfreigabe_endminute, 960);
  EXPECT_EQ(zeitschaltfreigabe_urspruengliches_pausenende, 1080);
  EXPECT_EQ(zeitschaltfreigabe_start_luftfeuchtigkeit, 45.0);
  EXPECT_TRUE(table_is(720, 960, 1));
  EXPECT_TRUE(table_is(960, minutes_per_day, 0));
  EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, 0);
  EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, -1);
  EXPECT_EQ(pausenursache, PAUSENURSACHE_KEINE);
  EXPECT_FALSE(led_status_has(LED_STATUS_FORCED_PAUSE));
  EXPECT_TRUE(relais_status.load());
  EXPECT_TRUE(logged("[Zeitschaltfreigabe]: Mindestwertpause beendet, Feuchtigkeit 45.00% >= 45.00%"));

  // A falling humidity that stays above the lower limit of 35 leaves the release running.
  minute(14, 0, 40.0);
  EXPECT_TRUE(zeitschaltfreigabe_aktiv);
  schalttabelle_inminuten[960] = 1;  // whatever the table held, the restored pause is off
  // Minute 960 is the first one after the block, and there the release is settled. The restored
  // length is computed from the remembered end, 1080 - 960 = 120, and not taken from the 400
  // minutes set at the start.
  minute(16, 0, 38.2);
  EXPECT_FALSE(zeitschaltfreigabe_aktiv);
  EXPECT_TRUE(table_is(960, 1080, 0));
  EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, 120);
  EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, 1080);
  EXPECT_EQ(pausenursache, PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT);
  EXPECT_TRUE(led_status_has(LED_STATUS_FORCED_PAUSE));
  EXPECT_FALSE(relais_status.load());
  EXPECT_TRUE(logged("[Zeitschaltfreigabe]: Minimalwert innerhalb der Schaltzeit nicht erreicht; urspruengliche "
                     "Zwangspause bis 18:00 Uhr wiederhergestellt"));

  ASSERT_EQ(queue().size(), 1U);
  const testing::MimeMessage m = mail(queue()[0]);
  EXPECT_EQ(m.header("Subject"), "Zeitschaltzeit Entfeuchtung anpassen");
  EXPECT_EQ(m.header("X-Priority"), "2");
  const std::string expected =
      html_email_kopf() + "<B>Vorschlag zur manuellen Konfigurations&auml;nderung!</B><br><br>\n" +
      "Der Entfeuchter wurde innerhalb einer konfigurierten Einschaltzeit vorzeitig aus einer Zwangspause "
      "freigegeben.<br>\n"
      "Die minimale Luftfeuchtigkeit wurde in der verf&uuml;gbaren Laufzeit nicht erreicht. Die urspr&uuml;ngliche "
      "Zwangspause wurde deshalb wiederhergestellt.<br><br>\n"
      "Bitte pr&uuml;fen Sie, ob die konfigurierte Einschaltzeit verl&auml;ngert oder fr&uuml;her begonnen werden "
      "kann.<br><br>\n" +
      html_email_tabelle() + _row("Ger&auml;t", "Keller", cr) + _row("Standort", "Haus", cr) + _hr(cr) +
      _row("Konfigurierte Einschaltzeit", "12:00 - 16:00 Uhr", cr) + _row("Tats&auml;chliche Freigabe", "12:00 Uhr", cr) +
      _row("Verf&uuml;gbare Laufzeit", "240 Minuten", cr) + _spacer(cr) +
      _row("Luftfeuchtigkeit bei Freigabe", "45.00 %", cr) + _row("Luftfeuchtigkeit am Ende", "38.20 %", cr) +
      _row("Minimale Luftfeuchtigkeit", "35 %", cr) + _row("Wiederhergestellte Zwangspause bis", "18:00 Uhr", cr) +
      _hr(cr) + _spacer(cr) + _row("F&uuml;llstand Wassertank", "42 %", cr) +
      _email_footer("192.168.1.20", settings()->self_html, settings()->self_url_root, cr);
  // Only the beginning of the body is compared, so text after the footer does not matter to this
  // test.
  EXPECT_THAT(m.parts[0].content, StartsWith(expected));
}

TEST_F(TimetableRelease, PauseThatEndedMeanwhileIsNotRestored) {
  // This pause would have ended at 14:00, before the block ends at 16:00. Nothing of it is left to
  // restore, so the release just ends and no mail suggests a longer block.
  humidity_pause_until(840, 100);
  minute(12, 0, 46.0);
  ASSERT_TRUE(zeitschaltfreigabe_aktiv);
  minute(16, 0, 40.0);
  EXPECT_FALSE(zeitschaltfreigabe_aktiv);
  EXPECT_EQ(zeitschaltfreigabe_endminute, -1);
  EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, 0);
  EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, -1);
  EXPECT_TRUE(queue().empty());
}

TEST_F(TimetableRelease, LowerLimitInsideTheBlockEndsTheReleaseWithANewPause) {
  minute(12, 0, 46.0);
  ASSERT_TRUE(zeitschaltfreigabe_aktiv);
  // The relay has run since 12:00, so its 40 minutes satisfy the minimum on-time. The new pause is
  // computed from now, 760 + 90 = 850, rounded up to 870, and the remembered end at 1080 is
  // dropped.
  minute(12, 40, 35.0);
  EXPECT_FALSE(zeitschaltfreigabe_aktiv);
  EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, 870);
  EXPECT_TRUE(table_is(760, 870, 0));
  EXPECT_TRUE(logged("[Zeitschaltfreigabe]: Minimalwert erreicht, neue Zwangspause wird erzeugt"));
}

TEST_F(TimetableRelease, NoReleaseWithoutTimeHumidityOrTheHumidityCause) {
  struct Case {
    const char* name;
    int hh, mm;
    double h;
    std::string_view ursache;
  };
  // Each case misses one condition. At 15:31 only 960 - 931 = 29 minutes are left, 44.99 is just
  // below the midpoint of 45, a dew-point pause is not released, and 11:59 is the last minute
  // before the block.
  for (const Case c : {Case{"29 minutes left", 15, 31, 50.0, PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT},
                       Case{"below the midpoint", 12, 0, 44.99, PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT},
                       Case{"dew-point pause", 12, 0, 50.0, PAUSENURSACHE_MINIMALER_TAUPUNKT},
                       Case{"outside the block", 11, 59, 50.0, PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT}}) {
    SCOPED_TRACE(c.name);
    // Set again for each case, so a release wrongly started in one case cannot hide in the next.
    schalttabelle_inminuten.fill(0);
    humidity_pause_until(1080, 400);
    pausenursache = c.ursache;
    at(c.hh, c.mm);
    room(c.h);
    switching_rules_step();
    EXPECT_FALSE(zeitschaltfreigabe_aktiv);
    EXPECT_TRUE(table_is(0, minutes_per_day, 0));
    EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, 1080);
  }
  // 30 minutes left are enough.
  at(15, 30);
  room(50.0);
  // Relies on the last case, which leaves the humidity cause, the pause end at 1080 and an empty
  // table. From 15:30 exactly 30 minutes remain.
  switching_rules_step();
  EXPECT_TRUE(zeitschaltfreigabe_aktiv);
  EXPECT_TRUE(table_is(930, 960, 1));
}

TEST_F(TimetableRelease, ReleaseOfABlockReachingMidnightEndsWithTheDay) {
  timetable_block(1320, 1440);
  humidity_pause_until(1440, 100);
  minute(22, 0, 46.0);
  ASSERT_TRUE(zeitschaltfreigabe_aktiv);
  // 1440 is not a minute of the day, so no pass can ever meet this end. The day change has to
  // clear the release.
  EXPECT_EQ(zeitschaltfreigabe_endminute, 1440);
  // The last recorded day is the 15th and the clock then moves to the 16th, which makes
  // day_change_step() see a new day. It is not the program start either.
  lt_tag_letzte_datenerfassung = std::pair{2025, 15};
  programmstart = false;
  at(0, 0, 16);
  day_change_step();
  EXPECT_FALSE(zeitschaltfreigabe_aktiv);
  EXPECT_EQ(zeitschaltfreigabe_endminute, -1);
}

// ---- moisture entry, room monitor

TEST_F(SwitchingRules, StrongMoistureEntryEndsPauseAndEconomyPauseForTheSwitchOn) {
  struct Case {
    bool eintrag;
    double h;
    bool schaltet_ein;
  };
  // With a detected moisture entry, 65 is the lowest humidity that breaks a pause, ten above the
  // upper limit. 64.99 is not enough, and without the detection not even 70 is.
  for (const Case c : {Case{true, 65.0, true}, Case{true, 64.99, false}, Case{false, 70.0, false}}) {
    SCOPED_TRACE(::testing::PrintToString(c.h));
    schalttabelle_inminuten.fill(0);
    humidity_pause_until(720, 100);
    plomvar_zwangspause_inminuten = 30;
    led_status_set(LED_STATUS_PLOMVAR);
    erkennung_feuchtigkeitseintrag = c.eintrag;
    at(10, 20);
    room(c.h);
    switching_rules_step();
    // The on-run starts at 620 and ends at 620 + 120 = 740, rounded up to 750. When the pause
    // holds, the economy pause and its LED must also stay untouched.
    EXPECT_EQ(table_is(620, 750, 1), c.schaltet_ein);
    EXPECT_EQ(plomvar_zwangspause_inminuten, c.schaltet_ein ? 0 : 30);
    EXPECT_EQ(led_status_has(LED_STATUS_PLOMVAR), !c.schaltet_ein);
  }
  EXPECT_TRUE(logged("[Plomvar]: Zwangspause beendet"));
}

TEST_F(SwitchingRules, RoomMonitorGetsItsTextsButNoSwitching) {
  // A power consumption of 0 watts makes the device a pure room monitor, for which the rules must
  // not switch.
  change_settings([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 0; });
  timetable_block(600, 960);
  humidity_pause_until(1080, 400);
  struct Case {
    double h, tp;
  };
  // The values stand for a high humidity, the lower limit, the minimum dew point and a release
  // inside the block. Each is checked against an empty table.
  for (const Case c : {Case{70.0, 10.0}, Case{30.0, 10.0}, Case{45.0, 2.0}, Case{50.0, 10.0}}) {
    schalttabelle_inminuten.fill(0);
    minute(10, 0, c.h, c.tp);
    EXPECT_TRUE(table_is(0, minutes_per_day, 0)) << c.h;
    EXPECT_FALSE(zeitschaltfreigabe_aktiv);
  }
  // The countdown does not run either, so after four passes the 400 minutes are still there.
  EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, 400);
  // The text with both limits is shown only when no pause end lies ahead, so the end is cleared
  // first.
  lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = -1;
  minute(10, 1, 45.0);
  EXPECT_EQ(automatik_name_html, "Automatikbetrieb");
  EXPECT_EQ(automatik_wert_html, "35%  <  <B>&#8960; 45.00%</B>  <  55%");
}

// ---- status texts and the lower-limit mail

TEST_F(SwitchingRules, StatusTextsOfThePauseCausesAndTheCountdown) {
  struct Case {
    const char* name;
    double h, tp;
    std::string_view praefix;
    std::string wert;
  };
  // The text shows the length before the current minute is taken off: 103 minutes are 1 hour and
  // 43 minutes.
  const std::string countdown = "&nbsp;&nbsp;<font color=\"#FF8000\">(Pause noch 01h.43m)</font>";
  // The cause picks the prefix. A dew-point pause keeps its own prefix even when the humidity is
  // at the upper limit, as the last case shows.
  for (const Case& c : {
           Case{"humidity", 34.5, 10.0, automatik_praefix_minimale_luftfeuchtigkeit_html,
                "&nbsp;&nbsp;(<b>35%  &ge;  &#8960; 34.50%</b>  <  55%)"},
           Case{"dew point below MAX", 40.0, 3.0, automatik_praefix_minimaler_taupunkt_html,
                "&nbsp;&nbsp;(35%  <  <b>&#8960; 40.00%</b>  <  55%)"},
           Case{"dew point at MAX", 55.0, 3.0, automatik_praefix_minimaler_taupunkt_html,
                "&nbsp;&nbsp;(35%  <  <b>&#8960; 55.00%  &ge;  55%</b>)"},
       }) {
    SCOPED_TRACE(c.name);
    // Running since 9:00: the pause starts now, 10:17, and lasts 103 minutes.
    running_since(540);
    lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = 2000;  // the switch-on rule stays out of it
    at(10, 17);
    room(c.h, c.tp);
    switching_rules_step();
    EXPECT_EQ(automatik_wert_praefix_html, c.praefix);
    EXPECT_EQ(automatik_name_html, "Automatikbetrieb");
    EXPECT_EQ(automatik_wert_html, std::string(c.praefix) + countdown);
    EXPECT_EQ(minimale_luftfeuchtigkeit_einschaltperiode_html, "n/v");
    EXPECT_EQ(geraetestoerung_wert_html, geraetestoerung_wert_normal_html());
  }
  // Between the limits the countdown goes on in the kept prefix; at its end the LED goes out.
  relais_status = false;
  // One minute is left, so this pass still shows 1 and then counts down to 0, which clears the
  // cause and the LED. The prefix comes from the last case of the loop, a dew-point pause.
  sonderschaltung_entfeuchtet_gesamt = 1;
  at(11, 59);
  room(45.0);
  switching_rules_step();
  EXPECT_EQ(automatik_name_html, "Automatikbetrieb");
  EXPECT_EQ(automatik_wert_html, std::string(automatik_praefix_minimaler_taupunkt_html) +
                                     "&nbsp;&nbsp;<font color=\"#FF8000\">(Pause noch 00h.01m)</font>");
  EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, 0);
  EXPECT_FALSE(led_status_has(LED_STATUS_FORCED_PAUSE));
  EXPECT_EQ(pausenursache, PAUSENURSACHE_KEINE);
}

TEST_F(SwitchingRules, BandTextOnlyOutsidePausesAndDewPointTrouble) {
  struct Case {
    const char* name;
    double h, tp;
    int tabelle;
    int ende;
    int plomvar;
    bool band;
  };
  // The band text needs a humidity strictly between the limits, a dew point above its minimum, no
  // pause end ahead and no economy pause. Each of the later cases breaks one of these, and its
  // "n/v" also shows that the text of an earlier pass is not kept.
  for (const Case c : {Case{"between the limits", 45.0, 10.0, 0, -1, 0, true},
                       Case{"at MIN", 35.0, 10.0, 0, -1, 0, false},
                       Case{"low dew point, table off", 45.0, 4.5, 0, -1, 0, false},
                       Case{"pause end ahead", 45.0, 10.0, 0, 700, 0, false},
                       Case{"economy pause", 45.0, 10.0, 0, -1, 30, false}}) {
    SCOPED_TRACE(c.name);
    // As a room monitor the rules switch nothing, so the text depends only on the values preset
    // here.
    change_settings([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 0; });
    schalttabelle_inminuten.fill(c.tabelle);
    lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = c.ende;
    plomvar_zwangspause_inminuten = c.plomvar;
    at(10, 0);
    room(c.h, c.tp);
    switching_rules_step();
    EXPECT_EQ(automatik_wert_html, c.band ? "35%  <  <B>&#8960; 45.00%</B>  <  55%" : "n/v");
  }
}

TEST_F(SwitchingRules, LowerLimitMailReadsAsSpecified) {
  running_since(540);
  schalttabelle_inminuten.fill(1);
  // A one-digit limit shows the two formats: the limit is padded to "08%", while the measured 7.96
  // keeps two decimals without padding.
  change_settings([](Settings& s) { s.minimale_luftfeuchtigkeit = 8; });
  minute(10, 17, 7.96);
  ASSERT_EQ(queue().size(), 1U);
  const testing::MimeMessage m = mail(queue()[0]);
  EXPECT_EQ(m.header("Subject"), "Unterer Grenzwert erreicht");
  // This mail goes out with normal priority and therefore has no such header, unlike the timetable
  // suggestion.
  EXPECT_EQ(m.count("X-Priority"), 0);
  const std::string expected =
      html_email_kopf() +
      "<B>Unterer Grenzwert erreicht: Keller in Haus arbeitet m&ouml;glicherweise nicht mehr effektiv</B><br><br>\n" +
      html_email_tabelle() + _row("Aktuelle Luftfeuchtigkeit", "7.96%", cr) +
      _row("Minimale Luftfeuchtigkeit", "08%", cr) + _spacer(cr) +
      _row("Zwangspause bis&nbsp;&nbsp;", "12:00 Uhr", cr) + _hr(cr) + _spacer(cr) +
      _row("F&uuml;llstand Wassertank", "42 %", cr) +
      _email_footer("192.168.1.20", settings()->self_html, settings()->self_url_root, cr);
  EXPECT_THAT(m.parts[0].content, StartsWith(expected));
}

}  // namespace
}  // namespace damvex
