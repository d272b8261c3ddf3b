/*
 * Tests how a full and an emptied tank are recognised from the room's water content when no power
 * meter is present. The fixture plays the climate step: for each minute it stores the water
 * content, keeps the on-period's minimum and maximum, and then runs `device_fault_step`. A flat
 * start, a clear rise after the minimum or a long slow rise is taken as a full tank; a steady fall
 * well below the full level is taken as an emptying. The emptying rules are first tested alone
 * through `legacy_tank_empty_confirmed`, then in the minute pass, where the tracker's cycle and
 * capture state decide what is reported.
 */
#include "controller/switching/humidity_curve_detection.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <memory>
#include <string>
#include <vector>

#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/slow_decrease.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/settings/settings.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/mime_reader.hpp"
#include "support/tank_log.hpp"
#include "support/checked.hpp"
#include "tank/tank_services.hpp"

namespace damvex {
namespace {


// A dehumidifier with the fixed power setting (no current sensor, no plugs), wanted on all day,
// switched on at 14:00; each minute brings its water content, and the on-period's curve follows
// it as the climate step keeps it.
class HumidityCurve : public testing::LifecycleTest {
 protected:
  // `reset` leaves the relay off, so a test has to call `switch_on` before the curve of an
  // on-period means anything.
  HumidityCurve() {
    root.clock().set_local("2026-03-10 14:00:00");
    update_localtime_pass(platform().clock.wall());
    mail_device();
    change_settings([](Settings& s) {
      s.verbose_log_flag_override = true;
      s.leistungsaufnahme_entfeuchter_watt = 175;
    });
    set_wassertank_tracker(tracker, IncrementParams{});
    wassertank_fuellstand_aktualisieren();
    reset();
    letzte_mail_gesendet_monotonic.reset();
    schalttabelle_inminuten.fill(1);
  }
  ~HumidityCurve() override {
    reset();
    schalttabelle_inminuten.fill(0);
    mittelwert_luftfeuchtigkeit.fill(0);
    mittelwert_wassergehalt.fill(0);
  }

  // Clears the minute arrays too, because a zero there means that nothing was measured; values
  // from an earlier case would look like measured minutes. The clock and the tracker are not part
  // of it.
  static void reset() {
    geraetestoerung_status = false;
    geraetestoerung_dauer = 0;
    geraetestoerung_voller_behaelter_geprueft = false;
    legacy_tank_state_clear();
    legacy_tank_manual_reset_pending = false;
    langsam_zunehmender_wassergehalt_dauer = 0;
    tankmessung_wartungsmodus = false;
    relais_status = false;
    led_status_clear(LED_STATUS_FAULT);
    sperrzeit_feuchtigkeitseintrag = 0;
    mittelwert_luftfeuchtigkeit.fill(0);
    mittelwert_wassergehalt.fill(0);
  }

  int now() const { return clock_values().lt_zeitinminuten; }

  // The switch-on at the current minute, as `set_relais` and the climate step start the period.
  void switch_on(double wc) {
    relais_status = true;
    relais_schaltzeit = now();
    // Allows the full-tank check once more for the new on-period.
    // `langsam_zunehmender_wassergehalt_dauer` is left alone on purpose, since slow-rise minutes
    // add up over several on-periods.
    geraetestoerung_voller_behaelter_geprueft = false;
    restart_on_period_curve(now(), 60.0, wc);
    start_wassergehalt_einschaltperiode = wc;
    mittelwert_luftfeuchtigkeit[static_cast<std::size_t>(now())] = 60.0;
    mittelwert_wassergehalt[static_cast<std::size_t>(now())] = wc;
  }

  // The next minute's pass with its water content; none: the relay is off.
  void minute(double wc) {
    // Clock, values and curve have to be up to date before the step runs, because it judges the
    // current minute.
    root.clock().advance(60);
    update_localtime_pass(platform().clock.wall());
    const int m = now();
    mittelwert_luftfeuchtigkeit[static_cast<std::size_t>(m)] = 60.0;
    mittelwert_wassergehalt[static_cast<std::size_t>(m)] = wc;
    // The comparisons are strict, so a repeated value keeps the time at which it first appeared:
    // after thirty minutes at 9.50 the minimum still stands at the first of them. This runs with
    // the relay off as well, but the next `switch_on` starts the curve afresh.
    if (wc < minimaler_wassergehalt_einschaltperiode) {
      minimaler_wassergehalt_einschaltperiode = wc;
      minimaler_wassergehalt_zeitpunkt = m;
    }
    if (wc > maximaler_wassergehalt_einschaltperiode) {
      maximaler_wassergehalt_einschaltperiode = wc;
      maximaler_wassergehalt_zeitpunkt = m;
    }
    const std::size_t mails_before = root.queued_mails().size();
    device_fault_step();
    const std::vector<std::string> names = root.queued_mails();
    if (names.size() > mails_before) {
      const testing::MimeMessage msg = testing::parse_mime(root.read("/var/www/html/" + names.back()));
      mail_priorities.push_back(msg.header("X-Priority") == "2" ? "high" : "normal");
    }
  }
  void minutes(int n, double wc) {
    for (int i = 0; i < n; ++i) {
      minute(wc);
    }
  }

  std::vector<std::string> tank(const std::string& op) const { return testing::tank_reports(root, op); }
  // On a new tracker the first manual emptying begins the capture with cycle 1; a later one would
  // go on to the next cycle.
  void start_capture() { tracker->on_tank_manually_emptied({{"reason", "user_pressed_reset"}}); }
  bool fault_file() const { return root.exists("/var/www/html/geraetestoerung.dat"); }
  static std::string tank_html() { return wassertank_icon_und_fuellstand_html(); }

  std::vector<std::string> mail_priorities;
  std::shared_ptr<FillScoreTracker> tracker =
      std::make_shared<FillScoreTracker>(root.path("/var/www/html/damvex_fuellstand"), TrackerTuning{},
                                         testing::analysis_at_once);
};

// Follows an on-period minute by minute and notes the first run minute with a fault. Unlike the
// power pattern there is no suspicion stage: the fault is active with a duration of 1 as soon as
// it is found.
TEST_F(HumidityCurve, TheCurveOfTheOnPeriodTellsAFullTank) {
  // Each case runs from a switch-on at 14:00 with 9.80 g/m³; a step is (minutes, water content).
  struct Step {
    int n;
    double wc;
  };
  struct Case {
    const char* name;
    bool capture;
    double on;  // the water content at the switch-on
    std::vector<Step> steps;
    int fault_from;       // run minute of the fault, 0 for none
    std::string reason;   // the tracker's full report, empty for none
    int slow_minutes;     // at the end
  };
  // In the drying case the low of 9.75 comes at run minute 11 while the maximum stays at the
  // switch-on, so the later 9.80 is no rise after the minimum and no slow-rise minute counts. In
  // the rise cases the low of 9.50 is at run minute 1: 9.65 at run minute 31 is 30 minutes later
  // and a fault, at run minute 30 it is 29 minutes later and only a slow-rise minute.
  const Case cases[] = {
      {"flat for 25 minutes: full at run minute 25", false, 9.80, {{30, 9.80}}, 25, "", 0},
      {"flat, with capture: the tracker hears of it", true, 9.80, {{30, 9.82}}, 25, "legacy_full_at_start", 0},
      {"dried by 0.05 once: not full, and not checked again", false, 9.80, {{10, 9.80}, {1, 9.75}, {60, 9.80}}, 0,
       "", 0},
      // The minimum is at run minute 1.
      {"a rise of 0.15 30 minutes after the minimum", true, 9.55, {{30, 9.50}, {1, 9.65}}, 31,
       "legacy_humidity_rise", 0},
      {"the same rise after 29 minutes: one slow-rise minute", true, 9.55, {{29, 9.50}, {1, 9.65}}, 0, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    root.clock().set_local("2026-03-10 14:00:00");
    update_localtime_pass(platform().clock.wall());
    // The directory goes before the new tracker is created on it, so neither state nor reports of
    // the previous case reach this one.
    std::filesystem::remove_all(root.path(testing::tank_dir));
    tracker = std::make_shared<FillScoreTracker>(root.path(testing::tank_dir), TrackerTuning{}, testing::analysis_at_once);
    set_wassertank_tracker(tracker, IncrementParams{});
    if (c.capture) {
      start_capture();
    }
    switch_on(c.on);
    int run = 0;
    int fault_from = 0;
    for (const Step& s : c.steps) {
      for (int i = 0; i < s.n; ++i) {
        minute(s.wc);
        ++run;
        // Checked at the first fault minute alone, as the duration grows afterwards. The water
        // content of this very minute becomes the full-tank reference, for example 9.65 in the
        // case with the rise.
        if (geraetestoerung_status && fault_from == 0) {
          fault_from = run;
          EXPECT_EQ(geraetestoerung_dauer, 1);
          EXPECT_TRUE(led_status_has(LED_STATUS_FAULT));
          EXPECT_EQ(sperrzeit_feuchtigkeitseintrag.load(), 20);
          EXPECT_EQ(geraetestoerung_wert_html, "<B>Beh&auml;lter voll?</B> ( " + tank_html() + " )");
          EXPECT_EQ(legacy_tank_full_water_gm3, s.wc);
          EXPECT_TRUE(fault_file());
        }
      }
    }
    EXPECT_EQ(fault_from, c.fault_from);
    EXPECT_EQ(tank("on_tank_full"),
              c.reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{"full_detect_reason=" + c.reason});
    // Without a fault the check must still have been made, otherwise the case would pass simply
    // because nothing was judged.
    if (c.fault_from == 0) {
      EXPECT_EQ(langsam_zunehmender_wassergehalt_dauer, c.slow_minutes);
      EXPECT_TRUE(geraetestoerung_voller_behaelter_geprueft);
    }
  }
  EXPECT_TRUE(logged("[Legacy-Tankerkennung]: voller Tank vor Lernstart erkannt; bestaetigte Leerung startet C1"));
  EXPECT_TRUE(logged("[Geraetestoerung]: es kann in den Behaelter entwaessert werden"));
}

// Slow-rise minutes survive a pause of the relay: 50 in the first on-period and 40 in the second
// make 90. That alone is not yet a fault; the next such minute raises it.
TEST_F(HumidityCurve, NinetySlowRiseMinutesOverAnOffPeriodAreAFullTank) {
  start_capture();
  // Each on-period dries from 9.56 to 9.50 and comes back to 9.57: above the minimum by 0.07,
  // after it, and not flat at run minute 25.
  const auto on_period = [&](int slow_minutes) {
    // The first drop of 0.06 passes the check for a flat start, and 2 + 23 minutes reach run
    // minute 25, where counting has not begun. The minutes after that are the slow-rise ones.
    switch_on(9.56);
    minutes(2, 9.50);
    minutes(23, 9.57);
    EXPECT_EQ(geraetestoerung_voller_behaelter_geprueft, true);
    minutes(slow_minutes, 9.57);
  };
  on_period(50);
  EXPECT_EQ(langsam_zunehmender_wassergehalt_dauer, 50);
  relais_status = false;
  // The relay is off here, so these minutes neither add to the count nor clear it.
  minutes(10, 9.60);
  on_period(40);
  EXPECT_EQ(langsam_zunehmender_wassergehalt_dauer, 90);
  EXPECT_FALSE(geraetestoerung_status);
  minute(9.57);
  EXPECT_TRUE(geraetestoerung_status);
  EXPECT_EQ(tank("on_tank_full"), (std::vector<std::string>{"full_detect_reason=legacy_slow_humidity_rise"}));
  EXPECT_EQ(mail_priorities, (std::vector<std::string>{"high"}));
}

// The 2 + 30 minutes end at run minute 32, and the minutes after run minute 25 count, which gives
// 7. The drop to 9.40 puts the minimum after the maximum, so there is no longer a rise and the
// count starts over.
TEST_F(HumidityCurve, AMaximumNotAfterTheMinimumResetsTheSlowRise) {
  switch_on(9.56);
  minutes(2, 9.50);
  minutes(30, 9.57);
  EXPECT_EQ(langsam_zunehmender_wassergehalt_dauer, 7);
  minute(9.40);  // a new minimum, later than the maximum
  EXPECT_EQ(langsam_zunehmender_wassergehalt_dauer, 0);
}

TEST_F(HumidityCurve, MinutesTheClockSkippedDoNotMakeAFlatStart) {
  // The spring change: 01:59 is followed by 03:00, so minutes 02:00 to 02:59 hold nothing.
  root.clock().set_local("2026-03-29 01:40:00");
  update_localtime_pass(platform().clock.wall());
  switch_on(9.80);
  minutes(19, 9.80);
  ASSERT_EQ(now(), 1 * 60 + 59);
  // By minutes of the day the run is now 180 - 100 = 80 minutes old, far past run minute 25,
  // though only 20 minutes have passed. The minutes before 03:00 are empty, so the check has to
  // wait instead of taking them for a curve.
  minute(9.60);
  ASSERT_EQ(now(), 3 * 60);
  EXPECT_FALSE(geraetestoerung_status);
  EXPECT_FALSE(geraetestoerung_voller_behaelter_geprueft);
  EXPECT_TRUE(mail_priorities.empty());
  // The next minute has one measured minute before it, which dried: the check is made on it.
  minute(9.60);
  EXPECT_TRUE(geraetestoerung_voller_behaelter_geprueft);
  EXPECT_FALSE(geraetestoerung_status);
}

// The countdown runs to run minute 25: after 7 minutes 18 are left.
TEST_F(HumidityCurve, TheValueLineCountsDownToTheFirstJudgement) {
  switch_on(9.80);
  minutes(7, 9.70);
  EXPECT_EQ(geraetestoerung_wert_html, "n/v <font color=\"#FF8000\">(</font> " + tank_html() +
                                           ", <font color=\"#FF8000\">Auswertung in 00h:18m möglich)</font>");
  // In maintenance nothing is judged, so the run goes past minute 25 without a result. The
  // remaining time then stays at 0 and does not turn negative.
  tankmessung_wartungsmodus = true;
  minutes(30, 9.80);
  EXPECT_EQ(geraetestoerung_wert_html, "n/v <font color=\"#FF8000\">(</font> " + tank_html() +
                                           ", <font color=\"#FF8000\">Auswertung in 00h:00m möglich)</font>");
  EXPECT_FALSE(geraetestoerung_status);
}

// A full tank found at 10.00 g/m³ whose peak since was 10.10, with the on-period's maximum before
// its minimum; each test minute feeds the emptying test directly.
class EmptyingTest : public HumidityCurve {
 protected:
  // The peak is set after the reference, so that it is 10.10 whatever the reference call leaves in
  // it.
  EmptyingTest() { legacy_tank_full_reference_set(10.00, "legacy_humidity_rise"); legacy_tank_post_full_peak_gm3 = 10.10; }
  // 100 and 200 are the times of the maximum and the minimum, in the order an emptying needs. The
  // defaults describe a case in which nothing but the water content decides.
  bool feed(double wc, bool wanted_on = true, bool full = true, bool capture = true) {
    return legacy_tank_empty_confirmed(wc, 100, 200, wanted_on, full, capture);
  }
};

// A candidate collects ten minutes that each lie far enough below the reference and the peak. At
// the tenth, at least 8 of the 9 steps between them must not rise; a minute that breaks a rule
// before that discards the candidate at once.
TEST_F(EmptyingTest, TenQuietMinutesWellBelowTheFullLevelConfirmTheEmptying) {
  struct Case {
    const char* name;
    std::vector<double> values;
    std::vector<int> streaks;  // after each value
    bool confirmed;            // at the last value
    std::string discarded;     // the discard's reason text, empty for none
  };
  const std::vector<double> quiet{9.90, 9.89, 9.88, 9.88, 9.87, 9.87, 9.86, 9.86, 9.85, 9.85};
  // With one step up, 9.89 to 9.91, 8 of 9 steps remain and that is enough; a second one, 9.90 to
  // 9.92, leaves 7 and the window is discarded. Going from 9.85 back to 9.90 is a rebound of 0.05
  // and ends the candidate early. 9.94 is 0.06 below the reference of 10.00 and starts one, but
  // 9.96 is only 0.04 below it.
  const Case cases[] = {
      {"ten quiet values, every step non-rising", quiet, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true, ""},
      {"one step rising by 0.02: 8 of 9", {9.90, 9.89, 9.91, 9.90, 9.89, 9.88, 9.87, 9.86, 9.85, 9.85},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true, ""},
      {"two rising steps: 7 of 9", {9.90, 9.89, 9.91, 9.90, 9.92, 9.91, 9.90, 9.89, 9.88, 9.88},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, false, "Trend nicht eindeutig: 7/9 Schritte"},
      {"a rebound of 0.05 above the low", {9.90, 9.85, 9.90}, {1, 2, 0}, false, "Wiederanstieg 0.05 g/cbm"},
      {"not below the full reference by 0.05", {9.94, 9.96}, {1, 0}, false,
       "Nachweis unzureichend: Peak-Abfall 0.14, unter Vollreferenz 0.04 g/cbm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A confirmed window keeps its streak of 10, so the candidate has to be cleared by hand
    // between cases. The reference and the peak from the constructor stay.
    legacy_tank_empty_candidate_clear();
    std::vector<int> streaks;
    bool confirmed = false;
    for (double v : c.values) {
      confirmed = feed(v);
      streaks.push_back(legacy_tank_empty_confirm_streak);
    }
    EXPECT_EQ(streaks, c.streaks);
    EXPECT_EQ(confirmed, c.confirmed);
    if (!c.discarded.empty()) {
      EXPECT_TRUE(logged("[Legacy-Tankerkennung]: Leerkandidat verworfen (" + c.discarded + ")"));
    }
  }
  EXPECT_TRUE(logged("[Legacy-Tankerkennung]: Tankleerung bestaetigt; 9/9 Schritte nicht steigend"));
}

// The unclear tenth minute empties the window completely. The next value far enough below the
// reference starts a new one with itself as its single entry, and no older value is carried over.
TEST_F(EmptyingTest, AnUnclearWindowMakesWayForTheNextQualifyingMinute) {
  for (double v : {9.90, 9.89, 9.91, 9.90, 9.92, 9.91, 9.90, 9.89, 9.88, 9.88}) {
    feed(v);
  }
  EXPECT_EQ(legacy_tank_empty_confirm_streak, 0);
  EXPECT_FALSE(feed(9.87));
  EXPECT_EQ(legacy_tank_empty_candidate_values, (std::deque<double>{9.87}));
}

TEST_F(EmptyingTest, AWrongOrderDiscardsTheCandidate) {
  feed(9.90);
  // The maximum is now at 300, after the minimum at 200. The logged drops of 0.20 and 0.10 are the
  // same that started the candidate a minute before, so the order alone is the reason for the
  // refusal.
  EXPECT_FALSE(legacy_tank_empty_confirmed(9.90, 300, 200, true, true, true));
  EXPECT_EQ(legacy_tank_empty_confirm_streak, 0);
  EXPECT_TRUE(logged("Leerkandidat verworfen (Nachweis unzureichend: Peak-Abfall 0.20, unter Vollreferenz 0.10 "
                           "g/cbm)"));
}

TEST_F(EmptyingTest, TheTestIsRefusedWhereNoEmptyingCanBeTrusted) {
  struct Case {
    const char* name;
    bool maintenance, wanted_on, full, capture;
    std::string reason;
  };
  const Case cases[] = {
      {"tank measurement", true, true, true, true, "Tankmessung aktiv"},
      {"not wanted on", false, false, true, true, "Entfeuchter laut Software nicht aktiv"},
      {"capture without a full", false, true, false, true, "kein bestaetigtes Tank-voll im aktuellen Zyklus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    legacy_tank_empty_candidate_clear();
    // Builds a candidate under good conditions first, so the streak of 0 afterwards shows that the
    // refusal discards it and does not merely stop counting.
    feed(9.90);
    tankmessung_wartungsmodus = c.maintenance;
    EXPECT_FALSE(feed(9.89, c.wanted_on, c.full, c.capture));
    EXPECT_EQ(legacy_tank_empty_confirm_streak, 0);
    EXPECT_TRUE(logged("Leerkandidat verworfen (" + c.reason + ")"));
    tankmessung_wartungsmodus = false;
  }
  // Before capture no full is needed.
  legacy_tank_empty_candidate_clear();
  feed(9.90, true, false, false);
  EXPECT_EQ(legacy_tank_empty_confirm_streak, 1);
}

// After a restart a fault may have no reference. The current value then becomes both the reference
// and the peak, so an emptying is measured from here on and this minute itself shows no drop.
TEST_F(EmptyingTest, AFaultRestoredWithoutReferenceTakesTheCurrentValue) {
  legacy_tank_state_clear();
  feed(9.70);
  EXPECT_EQ(legacy_tank_full_water_gm3, 9.70);
  EXPECT_EQ(legacy_tank_post_full_peak_gm3, 9.70);
  EXPECT_TRUE(logged("Vollreferenz 9.70 g/cbm gespeichert (Grund: wiederhergestellter Status)"));
}

// The emptying in the minute pass: a fault found at 10.00, then the room dries well below it.
class EmptyingMinutes : public HumidityCurve {
 protected:
  // Twenty-five flat minutes give the fault at run minute 25. The ten minutes at 9.80 are 0.20
  // below it, and equal values count as not rising, so the tenth confirms the emptying. The two
  // counters get values other than 0 to make their reset visible. A failed `ASSERT_TRUE` leaves
  // this helper, not the calling test.
  void full_then_emptied(bool capture) {
    if (capture) {
      start_capture();
    }
    switch_on(10.00);
    minutes(25, 10.00);
    ASSERT_TRUE(geraetestoerung_status);
    entfeuchtungsdauer_minuten = 12;
    luftfeuchtigkeit_minutenzaehler = 7;
    minutes(10, 9.80);
  }
};

TEST_F(EmptyingMinutes, BeforeCaptureTheEmptyingStartsCycleOne) {
  full_then_emptied(false);
  EXPECT_FALSE(geraetestoerung_status);
  EXPECT_EQ(geraetestoerung_dauer, 0);
  EXPECT_EQ(tank("on_tank_emptied"), (std::vector<std::string>{"reason=legacy_initial_empty_confirmed"}));
  EXPECT_TRUE(tracker->capture_started());
  EXPECT_EQ(tracker->cycle_id(), 1);
  // The reference belongs to the full tank that has just been emptied; if it stayed, the next
  // fault would be compared with an old level.
  EXPECT_FALSE(legacy_tank_full_water_gm3);
  EXPECT_FALSE(fault_file());
  EXPECT_FALSE(led_status_has(LED_STATUS_FAULT));
  EXPECT_EQ(entfeuchtungsdauer_minuten.load(), 0);
  EXPECT_EQ(luftfeuchtigkeit_minutenzaehler, 0);
  EXPECT_EQ(start_wassergehalt_einschaltperiode, 9.80);
  EXPECT_EQ(minimaler_wassergehalt_zeitpunkt, now());
  // Written before the frame refreshes the fill text for the new cycle.
  EXPECT_EQ(geraetestoerung_wert_html.rfind("nein   ( " + std::string(wassertank_icon_html) + " ", 0), 0u);
  EXPECT_TRUE(logged("erste Tankleerung bestaetigt, Lernzyklus C1 gestartet"));
  EXPECT_EQ(testing::first_of(mail_priorities), "high");
}

// Here the fault was reported to the tracker as a full of cycle 1, so the emptying closes that
// cycle. Cycle 2 starts without a full of its own.
TEST_F(EmptyingMinutes, AfterCaptureOnlyACycleWithAFullTakesTheEmptying) {
  full_then_emptied(true);
  EXPECT_FALSE(geraetestoerung_status);
  EXPECT_EQ(tank("on_tank_emptied"), (std::vector<std::string>{"reason=legacy_empty_confirmed_hardened"}));
  EXPECT_EQ(tracker->cycle_id(), 2);
  EXPECT_FALSE(tracker->current_cycle_has_confirmed_full());
}

// The fault is set by hand, so the tracker has capture running but no full in cycle 1. The
// emptying is then not accepted: the fault stays and its duration goes on from 3 to 4.
TEST_F(EmptyingMinutes, AnEmptyingWithoutAFullIsRefusedAndLogged) {
  start_capture();
  geraetestoerung_status = true;
  geraetestoerung_dauer = 3;
  switch_on(9.80);
  minute(9.80);
  EXPECT_TRUE(geraetestoerung_status);
  EXPECT_EQ(geraetestoerung_dauer, 4);
  const std::string all = root.read("/var/www/html/damvex_fuellstand/damvex_fuellstand_events.jsonl");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), '\n');
  // After the test's own start of capture, one line.
  const std::string log = all.substr(all.rfind('\n', all.size() - 2) + 1);
  EXPECT_EQ(testing::tank_event_types(root), (std::vector<std::string>{"capture_started", "legacy_empty_ignored_no_full"}));
  nlohmann::json event = nlohmann::json::parse(log);
  EXPECT_TRUE(event["ts"].is_number_integer());
  // The timestamp is checked for its type and then removed, so that the rest of the event can be
  // compared as a whole.
  event.erase("ts");
  EXPECT_EQ(event, (nlohmann::json{{"schema_version", 3},
                                   {"type", "legacy_empty_ignored_no_full"},
                                   {"cycle_id", 1},
                                   {"context", {{"reason", "no_confirmed_full_for_current_cycle"}}}}));
}

// Runs the pass by hand instead of through `minute`, because `minute` would itself take 9.65 as
// the new minimum and write 60.0 as the humidity. The new base therefore has to come from the
// pass.
TEST_F(HumidityCurve, AManualTankResetStartsTheCurveAnew) {
  switch_on(9.80);
  minutes(3, 9.70);
  legacy_tank_manual_reset_pending = true;
  langsam_zunehmender_wassergehalt_dauer = 33;
  entfeuchtungsdauer_minuten = 3;
  // Written before the clock moves, at the index of the minute that the pass will judge.
  mittelwert_luftfeuchtigkeit[static_cast<std::size_t>(now() + 1)] = 58.5;
  root.clock().advance(60);
  update_localtime_pass(platform().clock.wall());
  mittelwert_wassergehalt[static_cast<std::size_t>(now())] = 9.65;
  device_fault_step();
  EXPECT_FALSE(legacy_tank_manual_reset_pending);
  EXPECT_EQ(langsam_zunehmender_wassergehalt_dauer, 0);
  EXPECT_EQ(start_wassergehalt_einschaltperiode, 9.65);
  EXPECT_EQ(minimaler_wassergehalt_einschaltperiode, 9.65);
  EXPECT_EQ(maximaler_wassergehalt_einschaltperiode_absolut, 9.65);
  EXPECT_EQ(minimaler_wassergehalt_zeitpunkt, now());
  // Equal to the `entfeuchtungsdauer_minuten` set above: this time is not a minute of the day like
  // the one before it.
  EXPECT_EQ(minimaler_wassergehalt_zeitpunkt_absolut, 3);
  EXPECT_EQ(minimale_luftfeuchtigkeit_einschaltperiode, 58.5);
  EXPECT_EQ(maximale_luftfeuchtigkeit_einschaltperiode, 58.5);
  EXPECT_EQ(maximale_luftfeuchtigkeit_zeitpunkt, now());
  EXPECT_TRUE(logged("Kurvenbasis nach manueller Tankleerung neu gesetzt"));
}

// Three fulls are reported and one counts: the first comes before any emptying has started the
// capture, the second during tank maintenance. A manual emptying then opens cycle 2 and clears the
// full of the previous one.
TEST(TrackerReports, CountCyclesFromTheFirstEmptying) {
  const testing::TempRoot root;
  FillScoreTracker t(root.path("/var/www/html/damvex_fuellstand"), TrackerTuning{}, testing::analysis_at_once);
  t.on_tank_full({{"full_detect_reason", "power_pattern"}});
  EXPECT_FALSE(t.capture_started());
  EXPECT_FALSE(t.current_cycle_has_confirmed_full());
  t.on_tank_emptied({{"reason", "initial_empty_confirmed"}});
  EXPECT_EQ(t.cycle_id(), 1);
  tankmessung_wartungsmodus = true;
  t.on_tank_full({{"full_detect_reason", "power_pattern"}});
  // The flag is process-wide and this test has no fixture to reset it, so it has to be switched
  // back here.
  tankmessung_wartungsmodus = false;
  EXPECT_FALSE(t.current_cycle_has_confirmed_full());
  t.on_tank_full({{"full_detect_reason", "power_pattern"}});
  EXPECT_TRUE(t.current_cycle_has_confirmed_full());
  t.on_tank_manually_emptied({{"reason", "user_pressed_reset"}});
  EXPECT_EQ(t.cycle_id(), 2);
  EXPECT_FALSE(t.current_cycle_has_confirmed_full());
  EXPECT_EQ(t.get_debug()["cycle_id"], 2);
  EXPECT_EQ(t.get_debug()["capture_started"], true);
  // The list holds a single "tank_full", so the two fulls that did not count left no such event
  // either.
  EXPECT_EQ(testing::tank_event_types(root),
            (std::vector<std::string>{"capture_started", "tank_full", "tank_full_checkpoint", "class_analysis_failed",
                                      "class_analysis_failed", "tank_cycle_discarded", "tank_manual_reset"}));
}

}  // namespace
}  // namespace damvex
