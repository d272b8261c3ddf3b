/*
 * Checks the detection of a dehumidifier that no longer lowers the water content, and the economy
 * pause that follows from it. The analyser tests write a curve into the minute table, move the
 * clock on minute by minute and call check_plomvar, which keeps its findings in the shared
 * plomvar_state. The pause tests put a finished finding into that state and call
 * economy_pause_step, which may stop the relay, clear slots in the switching table, raise the
 * limits, save them and send a mail. Clock, settings and state are global, so the clock has to be
 * set before a state is created or a check is called.
 */
#include "controller/climate/economy_pause.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/switching_rules.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/power.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/sendmail.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/clock_minute.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/mime_reader.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::at_minute;

// ---- the analyser

// A measuring period of 20 minutes and the default threshold of 0.02 g/m³; the cycle starts at
// 10:00.
class Analyser : public testing::LifecycleTest {
 protected:
  static constexpr int start = 600;

  // The period is set and the clock moved before the state is created, so the cycle's start and
  // the current minute agree when the first check runs.
  Analyser() {
    change_settings([](Settings& s) { s.plomvar_dauer_inminuten = 20; });
    at_minute(start);
    reset_plomvar_state(start);
  }

  // Writes the water content so that the median of each minute from `first` on is the wanted
  // value: a value that lies between its neighbours is the median of the three minutes up to
  // the next one, so the curve is written one minute early. Low points therefore need a flat
  // bottom of two minutes, as the smoothing takes out a one-minute dip.
  static void curve(int first, const std::vector<double>& smoothed) {
    // For {a, b, c} the table gets a, a, b, c, c from minute first - 2 on. The medians of three
    // are then a, b and c, provided b lies between its neighbours. The doubled first and last
    // values do the same for the two ends. `first` must be at least 2.
    const std::size_t n = smoothed.size();
    // A second call for the minutes that follow overwrites raw values of minutes already
    // evaluated. This does no harm to their results, because the smoothed values are kept in the
    // state.
    minute_at(mittelwert_wassergehalt, first - 2) = smoothed.front();
    minute_at(mittelwert_wassergehalt, first - 1) = smoothed.front();
    for (std::size_t i = 1; i < n; ++i) {
      minute_at(mittelwert_wassergehalt, first - 1 + static_cast<int>(i)) = smoothed[i];
    }
    minute_at(mittelwert_wassergehalt, first - 1 + static_cast<int>(n)) = smoothed.back();
  }

  // Evaluates the minutes from `first` on, one call per minute; the results, in order.
  static std::vector<bool> run(int first, const std::vector<double>& smoothed) {
    curve(first, smoothed);
    std::vector<bool> results;
    for (std::size_t i = 0; i < smoothed.size(); ++i) {
      // The clock goes first, as the check takes its minute from it. A repeated minute would
      // return the stored result.
      at_minute(first + static_cast<int>(i));
      results.push_back(check_plomvar());
      // Guards the curve itself: a peak or dip of one minute is lost in the smoothing, and the
      // test would then judge a different curve from the one written down.
      EXPECT_DOUBLE_EQ(plomvar_state->smoothed_values.back().value, smoothed[i]) << "minute " << first + i;
    }
    return results;
  }

  // Needs an existing state, so a test that resets plomvar_state has to create a new one before
  // using this. The result refers to the live state and changes with the next check.
  static const PlomvarState& state() { return *plomvar_state; }
};

TEST_F(Analyser, SmoothingIsTheMedianOfTheLastThreeMinutes) {
  struct Case {
    int minute;
    std::vector<double> table;  // minutes max(0, minute - 2) .. minute
    double median;
  };
  const Case cases[] = {
      {0, {10.1}, 10.1},
      {1, {10.0, 10.4}, 10.2},             // two minutes: the mean of both
      {605, {10.3, 10.1, 10.2}, 10.2},
      {605, {10.0, 0.0, 10.2}, 10.0},      // a minute without measurement counts with its 0
      {605, {10.5, 10.0, 10.5}, 10.5},     // a one-minute dip is taken out
  };
  for (const Case& c : cases) {
    // Starting at minute 0 keeps minutes 0 and 1 from counting as before the cycle. The new state
    // also lets minute 605 be evaluated afresh in each case that uses it.
    reset_plomvar_state(0);
    at_minute(c.minute);
    for (std::size_t i = 0; i < c.table.size(); ++i) {
      // The last value lands on the case's minute and the others before it, so three values for
      // 605 fill 603, 604 and 605.
      minute_at(mittelwert_wassergehalt, c.minute - static_cast<int>(c.table.size() - 1 - i)) = c.table[i];
    }
    check_plomvar();
    EXPECT_DOUBLE_EQ(state().smoothed_values.back().value, c.median) << "minute " << c.minute;
  }
}

TEST_F(Analyser, TheCandidateFollowsTheFallAndARiseOfThreeHundredthsConfirmsIt) {
  // The fall ends at 9.98 in minutes 602 and 603. The rise to 10.00 is 0.02, which changes the
  // phase but is too little to confirm the low point.
  run(start, {10.00, 9.99, 9.98, 9.98, 10.00});
  EXPECT_EQ(state().phase, plomvar_phase_rising);
  EXPECT_EQ(state().candidate_minute, start + 3);  // an equal value moves it to the later minute
  EXPECT_TRUE(state().minima.empty());
  EXPECT_FALSE(logged("[Plomvar]: Tiefpunkt bestaetigt"));

  // Now the rise is 0.04 and reaches the 0.03 needed. The confirmed point keeps the minute and
  // value of the low, not those of the rise, and the candidate is cleared for the next fall.
  run(start + 5, {10.02});
  ASSERT_EQ(state().minima.size(), 1u);
  EXPECT_EQ(state().minima[0], (PlomvarPoint{start + 3, 9.98}));
  EXPECT_EQ(state().phase, plomvar_phase_idle);
  EXPECT_FALSE(state().candidate_value);
  EXPECT_TRUE(logged("[Plomvar]: Tiefpunkt bestaetigt T1=9.980@603min"));
}

// The cycle begins at 10.45 and falls to a first low point of 10.40 (minutes 603 and 604),
// rises to 10.44, falls to 10.39 (610 and 611), rises to 10.43 and stays there: two confirmed
// low points 0.01 apart, and two running minima 0.01 apart.
const std::vector<double> stagnating = {10.45, 10.43, 10.41, 10.40, 10.40, 10.42, 10.44, 10.44, 10.42, 10.40,
                                        10.39, 10.39, 10.41, 10.43, 10.43, 10.43, 10.43, 10.43, 10.43, 10.43};

TEST_F(Analyser, LowPointsThatStopFallingGiveTrueOnceThePeriodHasRun) {
  const std::vector<bool> results = run(start, stagnating);
  // True in the 20th minute of the cycle, not before.
  EXPECT_EQ(std::count(results.begin(), results.end(), true), 1);
  EXPECT_TRUE(testing::last_of(results));
  EXPECT_EQ(state().last_reason, "confirmed_minima_stagnate");
  // The two lists differ by a minute on the same flat bottom: an equal value moves a confirmed low
  // point on to the later minute, while a running minimum keeps the first.
  EXPECT_EQ(state().minima, (std::vector<PlomvarPoint>{{start + 4, 10.40}, {start + 11, 10.39}}));
  EXPECT_EQ(state().running_minima, (std::vector<PlomvarPoint>{{start + 3, 10.40}, {start + 10, 10.39}}));
  // An exact comparison holds only if the drop has been rounded, since 10.40 - 10.39 is not
  // exactly 0.01 in binary.
  EXPECT_EQ(state().last_minima_drop, 0.01);
  EXPECT_EQ(state().last_running_minima_drop, 0.01);
  EXPECT_EQ(state().used_reference_type, "confirmed_minima");
  EXPECT_EQ(state().used_reference_point, (PlomvarPoint{start + 4, 10.40}));
  EXPECT_EQ(state().used_compare_point, (PlomvarPoint{start + 11, 10.39}));
  EXPECT_TRUE(logged("[Plomvar]: Tiefpunktabnahme im Auswertefenster 600-619: 0.01 g/cbm"));
  EXPECT_TRUE(logged("[Plomvar]: Entfeuchtungsleistung ueber Tiefpunktfolge stagniert (0.01 < 0.02 g/cbm / "
                     "Freigabe erreicht)"));
}

TEST_F(Analyser, TheSameStagnationBeforeThePeriodIsLocked) {
  // Leaving out the last value ends the run in minute 618, the cycle's 19th minute. Both low
  // points are already confirmed, so nothing but the minimum running time holds the result back.
  const std::vector<double> kuerzer(stagnating.begin(), stagnating.end() - 1);
  const std::vector<bool> results = run(start, kuerzer);
  EXPECT_FALSE(testing::last_of(results));
  EXPECT_EQ(state().last_reason, "confirmed_minima_stagnate_but_locked");
  EXPECT_TRUE(logged("[Plomvar]: Stagnation ueber Tiefpunktfolge bereits erkennbar, aber Mindestlaufzeit noch nicht "
                     "erreicht (19 < 20 Minuten)"));
}

// The end of each curve is evaluated after a full period.
struct Decision {
  const char* name;
  std::vector<double> curve;
  bool result;
  const char* reason;
};

// GoogleTest prints the parameter with this function. Without it a failure would show the bytes of
// the struct and not the name of the curve.
void PrintTo(const Decision& d, std::ostream* os) { *os << d.name; }

class Decisions : public Analyser, public ::testing::WithParamInterface<Decision> {};

TEST_P(Decisions, ByTheLowPointsAndTheRunningMinima) {
  const Decision& d = GetParam();
  // With 20 values the last falls in the first minute in which the lock is open. A shorter curve
  // would be answered by the lock, a longer one with a moved window.
  ASSERT_EQ(d.curve.size(), 20u);
  const std::vector<bool> results = run(start, d.curve);
  EXPECT_EQ(results.back(), d.result);
  EXPECT_EQ(state().last_reason, d.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Curves, Decisions,
    ::testing::Values(
        // The second low point is 0.03 lower: the running minima fall as far.
        Decision{"falling low points", {10.45, 10.43, 10.41, 10.40, 10.40, 10.42, 10.44, 10.44, 10.42, 10.39,
                                        10.37, 10.37, 10.40, 10.43, 10.43, 10.43, 10.43, 10.43, 10.43, 10.43},
                 false, "running_minima_continue"},
        // A cycle that began lower than its low points has a single running minimum.
        Decision{"falling low points above the cycle's start", {10.30, 10.35, 10.42, 10.42, 10.40, 10.40, 10.42,
                                                                10.44, 10.44, 10.42, 10.39, 10.37, 10.37, 10.40,
                                                                10.43, 10.43, 10.43, 10.43, 10.43, 10.43},
                 false, "confirmed_minima_continue"},
        Decision{"low points that stop falling above the cycle's start", {10.30, 10.35, 10.42, 10.42, 10.40, 10.40,
                                                                          10.42, 10.44, 10.44, 10.42, 10.40, 10.39,
                                                                          10.39, 10.41, 10.43, 10.43, 10.43, 10.43,
                                                                          10.43, 10.43},
                 true, "confirmed_minima_stagnate"},
        // After the two low points the curve falls again to 0.02 below the last one.
        Decision{"a new candidate below the last low point", {10.45, 10.43, 10.41, 10.40, 10.40, 10.42, 10.44,
                                                              10.44, 10.42, 10.40, 10.39, 10.39, 10.41, 10.43,
                                                              10.43, 10.43, 10.41, 10.39, 10.37, 10.37},
                 false, "unconfirmed_further_drop_after_last_minimum"},
        // Steps without a rise: running minima 5 minutes apart, no confirmed low point.
        Decision{"steps of 0.01", {10.50, 10.50, 10.50, 10.50, 10.50, 10.49, 10.49, 10.49, 10.49, 10.49, 10.49,
                                   10.49, 10.49, 10.49, 10.49, 10.49, 10.49, 10.49, 10.49, 10.49},
                 true, "running_minima_stagnate"},
        Decision{"steps of 0.02", {10.50, 10.50, 10.50, 10.50, 10.50, 10.48, 10.48, 10.48, 10.48, 10.48, 10.46,
                                   10.46, 10.46, 10.46, 10.46, 10.46, 10.46, 10.46, 10.46, 10.46},
                 false, "running_minima_continue"},
        // A steady fall keeps moving one running minimum.
        Decision{"a steady fall", {10.50, 10.49, 10.48, 10.47, 10.46, 10.45, 10.44, 10.43, 10.42, 10.41, 10.40,
                                   10.39, 10.38, 10.37, 10.36, 10.35, 10.34, 10.33, 10.32, 10.31},
                 false, "not_enough_minima_information"}));

TEST_F(Analyser, APeriodOfFiveMinutesOrLessNeverGivesTrue) {
  // A ripple of 0.1 g/m³ with low points that never fall, every 8 minutes.
  const std::vector<double> wave = {10.50, 10.45, 10.40, 10.40, 10.45, 10.50, 10.50, 10.50};
  // The low points are 8 minutes apart, so a window of 5 minutes or less holds at most one of them
  // and there is nothing to compare it with. The ripple runs for 64 minutes to show that this does
  // not change with time.
  for (const int periode : {1, 5}) {
    change_settings([periode](Settings& s) { s.plomvar_dauer_inminuten = periode; });
    // Each run begins again at minute 600, so it needs a state that knows nothing of the later
    // minutes of the run before.
    reset_plomvar_state(start);
    std::vector<double> smoothed;
    for (int k = 0; k < 8; ++k) {
      smoothed.insert(smoothed.end(), wave.begin(), wave.end());
    }
    const std::vector<bool> results = run(start, smoothed);
    EXPECT_EQ(std::count(results.begin(), results.end(), true), 0) << "period " << periode;
    EXPECT_LE(state().minima.size(), 1u) << "period " << periode;
    EXPECT_LE(state().running_minima.size(), 1u) << "period " << periode;
  }
  // The same ripple with a period of 20 minutes.
  change_settings([](Settings& s) { s.plomvar_dauer_inminuten = 20; });
  reset_plomvar_state(start);
  std::vector<double> smoothed;
  for (int k = 0; k < 8; ++k) {
    smoothed.insert(smoothed.end(), wave.begin(), wave.end());
  }
  const std::vector<bool> results = run(start, smoothed);
  // With 20 minutes the window holds at least two low points of 10.40. Their drop of 0 is below
  // the threshold.
  EXPECT_GT(std::count(results.begin(), results.end(), true), 0);
}

TEST_F(Analyser, AMinuteBeforeTheCycleStartKeepsTheState) {
  run(start, {10.45, 10.43, 10.41});
  // A copy is needed here, because state() refers to the object that the next check works on.
  const PlomvarState vorher = state();
  // The clock set back by an hour.
  at_minute(start - 60);
  EXPECT_FALSE(check_plomvar());
  EXPECT_EQ(state().last_reason, "before_cycle_start");
  EXPECT_EQ(state().smoothed_values, vorher.smoothed_values);
  EXPECT_EQ(state().running_minima, vorher.running_minima);
  // The last processed minute stays at 602, so nothing of the early minute enters the evaluation.
  // The reason is the part that changes.
  EXPECT_EQ(state().last_minute_processed, start + 2);
  EXPECT_TRUE(logged("[Plomvar]: aktuelle Zeit liegt vor dem Start des Plomvar-Auswertezyklus (540 < 600)"));
}

TEST_F(Analyser, ASecondCallInTheSameMinuteAnswersTheStoredResult) {
  // The stored result has to be true, since a stored false could not be told from the answer of a
  // check that found nothing.
  ASSERT_TRUE(testing::last_of(run(start, stagnating)));
  const std::size_t values = state().smoothed_values.size();
  // A value that would end the stagnation is not looked at again in the same minute.
  minute_at(mittelwert_wassergehalt, start + 19) = 10.00;
  EXPECT_TRUE(check_plomvar());
  // The unchanged number of smoothed values shows that the second call evaluated nothing.
  EXPECT_EQ(state().smoothed_values.size(), values);
}

TEST_F(Analyser, WithoutAStateTheCheckStartsACycleAtTheCurrentMinute) {
  plomvar_state.reset();
  at_minute(start + 7);
  EXPECT_FALSE(check_plomvar());
  // The cycle starts at the minute of the check, not at the minute the dehumidifier was switched
  // on.
  EXPECT_EQ(state().cycle_start_minute, start + 7);
  EXPECT_TRUE(logged("[Plomvar]: Zustand initialisiert ab Startminute 607"));
}

TEST_F(Analyser, TheStateAndReferenceTexts) {
  plomvar_state.reset();
  EXPECT_EQ(get_plomvar_state_text(), "[Plomvar]: Zustand nicht initialisiert");
  EXPECT_EQ(get_plomvar_reference_text(), (std::pair<std::string, std::string>{"Tiefpunkt um --:-- Uhr", "n/v"}));

  reset_plomvar_state(600);
  PlomvarState& st = *plomvar_state;
  st.phase = plomvar_phase_falling;
  st.candidate_minute = 612;
  st.candidate_value = 10.375;
  // Set by hand and not by the analyser, so the expected text can be read off directly. Values
  // left unset, such as the last minute and the drop of the running minima, appear as a dash,
  // while numbers are shown with three decimals.
  st.minima = {{604, 10.4}, {610, 10.39}};
  st.last_minima_drop = 0.01;
  st.last_reason = "confirmed_minima_stagnate_but_locked";
  // This value differs from that of the first low point on purpose: the reference text has to come
  // from the reference point and not from the list of minima.
  st.used_reference_point = PlomvarPoint{604, 10.395};
  EXPECT_EQ(get_plomvar_state_text(),
            "[Plomvar State] start=600, last_minute=-, phase=falling, candidate=10.375@612, "
            "rise_after_candidate=0.000, minima_drop=0.010, running_minima_drop=-, "
            "last_reason=confirmed_minima_stagnate_but_locked, last_result=false, "
            "minima=[T1=10.400@604min, T2=10.390@610min], running_minima=[-]");
  // Rounded half away from zero on the decimal value, which lies just below 10.395 in binary.
  EXPECT_EQ(get_plomvar_reference_text(),
            (std::pair<std::string, std::string>{"Tiefpunkt um 10:04 Uhr", "10.40 g/m&sup3;"}));
}

// ---- pause length and end

TEST(PauseLength, EndsOnTheFirstHalfHourAfterTheSetting) {
  struct Case {
    int now;
    int setting;
    int length;
    const char* end;
  };
  // The end is moved to the next full or half hour, which adds between 1 and 30 minutes. From
  // 14:29 a setting of 720 leads to 02:29 and 1 minute is added; from 14:00 it leads to 02:00,
  // which is already a half-hour mark, so 30 are added. From 23:50 the 1450 minutes end at minute
  // 2880, which is midnight two days on.
  const Case cases[] = {
      {14 * 60, 720, 750, "02:30 Uhr (morgen)"},
      {14 * 60 + 29, 720, 721, "02:30 Uhr (morgen)"},
      {6 * 60 + 40, 720, 740, "19:00 Uhr"},
      {10 * 60 + 30, 720, 750, "23:00 Uhr"},  // a start on a half hour gets 30 minutes more
      {23 * 60 + 50, 1440, 1450, "00:00 Uhr (in 2 Tagen)"},
  };
  for (const Case& c : cases) {
    // The length depends only on the minute within the hour and on the setting, whereas the text
    // for the end needs the minute of the day to tell today from a later day.
    const int p = half_hour_pause_length(c.now % 60, c.setting);
    EXPECT_EQ(p, c.length) << c.now;
    EXPECT_EQ(pause_end_text(c.now, p), c.end) << c.now;
  }
}

// ---- the pause step

// The measuring period of the pause-step tests.
constexpr int periode = 20;

// MIN 45, MAX 55, a period of 20 minutes; the dehumidifier has run since 09:40, and it is 14:00
// unless a test moves the clock. Mails are read back.
class PauseStep : public testing::LifecycleTest {
 protected:
  PauseStep() {
    mail_device();
    change_settings([](Settings& s) {
      s.plomvar_dauer_inminuten = periode;
      s.minimale_luftfeuchtigkeit = 45;
      s.maximale_luftfeuchtigkeit = 55;
    });
    write_json_config("nomail");
    // With every slot on, the slots that a pause clears can be told from those it leaves alone.
    schalttabelle_inminuten.fill(1);
    // The relay is switched on while the clock stands at 13:40, and only then does the clock move
    // to 14:00. The run is thus exactly one period of 20 minutes long, the shortest that allows an
    // evaluation.
    at_minute(14 * 60 - periode);
    relais_status = true;
    set_relais(true);
    at_minute(14 * 60);
    minute_at(mittelwert_wassergehalt, now()) = 10.43;
    // As every minute pass begins.
    plomvar_name_html = "Plomvar";
    plomvar_wert_html = "n/v";
  }

  static int now() { return clock_values().lt_zeitinminuten; }

  // The analyser has seen the low points stop falling at the current minute: from 10.40 at
  // 13:44 to 10.39 at 13:50.
  static void stagnated(bool result = true) {
    // The cycle starts with the current run, so a test that changes relais_schaltzeit has to do so
    // before calling this.
    reset_plomvar_state(relais_schaltzeit.load());
    PlomvarState& st = *plomvar_state;
    // Marks the current minute as evaluated, so check_plomvar returns the stored result and leaves
    // the table alone. It holds for this minute only: after moving the clock a test has to call
    // this again if it needs the finding.
    st.last_minute_processed = now();
    st.last_result = result;
    st.last_reason = result ? "confirmed_minima_stagnate" : "confirmed_minima_continue";
    st.used_reference_type = "confirmed_minima";
    st.used_reference_point = PlomvarPoint{13 * 60 + 44, 10.40};
    st.used_compare_point = PlomvarPoint{13 * 60 + 50, 10.39};
  }

  // Looks at the output pin itself, since relais_status is only a flag that could change without
  // the relay following.
  bool relay_pin_high() { return root.gpio().level(relais_gpio) == Level::high; }

  std::vector<std::string> queue() { return root.queued_mails(); }
  testing::MimeMessage mail(const std::string& name) { return testing::parse_mime(root.read("/var/www/html/" + name)); }
  std::string saved_wert(int nummer) {
    return parse_json(root.read("/var/www/html/damvex_config_json.dat"))["config"][config_key(nummer)]["Wert"]
        .get<std::string>();
  }
};

TEST_F(PauseStep, AStagnationStopsTheDehumidifierRaisesTheLimitsAndMails) {
  // The stored low points are 10.40 at 13:44 and 10.39 at 13:50. The mail must therefore name 0.01
  // as the drop, next to the current content of 10.43 from the table.
  stagnated();
  economy_pause_step();

  EXPECT_TRUE(logged("[Plomvar]: Plomvar aktiviert bei Minute 840"));
  EXPECT_TRUE(led_status_has(LED_STATUS_PLOMVAR));
  EXPECT_FALSE(relais_status.load());
  EXPECT_FALSE(relay_pin_high());
  EXPECT_TRUE(plomvar_blockierung_grenzwertreduzierung);
  // 750 minutes, this one already counted.
  EXPECT_EQ(plomvar_zwangspause_inminuten, 749);
  // The pause runs past midnight, but the table covers one day, so the slots are cleared up to its
  // end.
  for (int m = 840; m < minutes_per_day; ++m) {
    ASSERT_EQ(schalttabelle_inminuten[static_cast<std::size_t>(m)], 0) << m;
  }
  EXPECT_EQ(settings()->minimale_luftfeuchtigkeit, 46);
  EXPECT_EQ(settings()->maximale_luftfeuchtigkeit, 56);
  // The raised limits must reach the file as well as the memory, or they would be lost when the
  // settings are read again.
  EXPECT_EQ(saved_wert(16), "46");
  EXPECT_EQ(saved_wert(14), "56");
  EXPECT_TRUE(logged("[Plomvar]: minimale Luftfeuchtigkeit um 1% auf 46 erhoeht"));
  EXPECT_TRUE(logged("[Plomvar]: maximale Luftfeuchtigkeit um 1% auf 56 erhoeht"));

  // The save mails no change: the one mail is the economy mail.
  const std::vector<std::string> names = queue();
  // Must stop the test if the queue is empty, because the lines below read the first mail.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(root.read("/var/www/html/" + names[0]), HasSubstr("Subject: =?iso-8859-1?Q?Plomvar?="));
  const std::string body = mail(names[0]).parts.at(0).content;
  EXPECT_THAT(body, HasSubstr("<B>Plomvar: Keller in Haus arbeitet m&ouml;glicherweise nicht mehr effektiv</B>"));
  for (const std::string& row : {
           _row("Tiefpunkt um 13:44 Uhr", "10.40 g/m&sup3;", cr),
           _row("Aktueller Wassergehalt", "10.43 g/m&sup3;", cr),
           _row("Wassergehalt gesunken um", "0.01 g/m&sup3;", cr),
           _row("Zwangspause bis&nbsp;&nbsp;", "02:30 Uhr (morgen)", cr),
           _row("Erh&ouml;hung der minimalen Luftfeuchtigkeit um 1% auf", "46%", cr),
           _row("Erh&ouml;hung der maximalen Luftfeuchtigkeit um 1% auf", "56%", cr),
           // as the switch-off refreshed it
           _row("F&uuml;llstand Wassertank", fuellstand_wassertank_prozent_html.get(), cr),
       }) {
    EXPECT_THAT(body, HasSubstr(row));
  }
}

TEST_F(PauseStep, APauseFromTheMorningLeavesTheEveningsSlots) {
  // The fixture switched the relay on at 13:40, which is later than this test's time. The start is
  // moved to 06:20 so that a full period has run.
  relais_schaltzeit = 6 * 60 + 40 - periode;
  at_minute(6 * 60 + 40);
  stagnated();
  economy_pause_step();
  for (int m = 400; m < minutes_per_day; ++m) {
    // The pause of 740 minutes ends at 19:00, minute 1140. That slot is the first to keep its 1,
    // so the end is not part of the pause.
    ASSERT_EQ(schalttabelle_inminuten[static_cast<std::size_t>(m)], m < 19 * 60 ? 0 : 1) << m;
  }
  EXPECT_EQ(plomvar_zwangspause_inminuten, 739);
}

TEST_F(PauseStep, ADroppedMailChangesNothingElse) {
  // An earlier mail stands in the queue, and the economy mail is not added to it. The pause and
  // the saved limits must not depend on whether the mail was accepted.
  sendmail("normal", "vorher", "<p>x</p>");
  stagnated();
  economy_pause_step();
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_GT(plomvar_zwangspause_inminuten, 0);
  EXPECT_EQ(saved_wert(16), "46");
}

TEST_F(PauseStep, TheCountdownEndsInTheLastMinuteOfThePause) {
  // A setting of 1 minute at a full hour: 30 minutes, from 14:00 to 14:29.
  change_settings([](Settings& s) { s.sonderschaltung_plomvar = 1; });
  stagnated();
  economy_pause_step();
  // The starting minute is counted at once, which leaves 29. The loop below makes 28 more calls
  // and brings the value to 1.
  ASSERT_EQ(plomvar_zwangspause_inminuten, 29);
  for (int m = 841; m <= 868; ++m) {
    at_minute(m);
    economy_pause_step();
  }
  EXPECT_EQ(plomvar_zwangspause_inminuten, 1);
  EXPECT_TRUE(led_status_has(LED_STATUS_PLOMVAR));
  EXPECT_FALSE(logged("[Plomvar]: Zwangspause beendet"));
  // The last count falls in minute 869, 14:29, so the light goes out in the pause's own last
  // minute and not in the one after it.
  at_minute(869);
  economy_pause_step();
  EXPECT_EQ(plomvar_zwangspause_inminuten, 0);
  EXPECT_FALSE(led_status_has(LED_STATUS_PLOMVAR));
  EXPECT_TRUE(logged("[Plomvar]: Zwangspause beendet"));
  at_minute(870);
  // Reset by hand, as a new minute pass would do. A step after the end must leave the name plain,
  // while a running pause prints it in bold.
  plomvar_name_html = "Plomvar";
  economy_pause_step();
  EXPECT_EQ(plomvar_name_html, "Plomvar");
}

TEST_F(PauseStep, ARunningPauseStandsInForTheOtherLines) {
  relais_status = false;
  // The display shows the 90 minutes before this step takes its own off, so the text says 01h.30m
  // although 89 are left afterwards.
  plomvar_zwangspause_inminuten = 90;
  // These lines start with visible contents and bold names, so the test can see that the pause
  // takes out both the values and the bold type. The fault line keeps the tank level behind its
  // n/v.
  automatik_name_html = "<B>Automatikbetrieb</B>";
  automatik_wert_html = "45%  <  ...";
  messung_leistungsaufnahme_entfeuchter_watt_html = "175 W";
  minimale_luftfeuchtigkeit_einschaltperiode_html = "+ 1.00 %";
  geraetestoerung_name_html = "<B>Ger&auml;test&ouml;rung</B>";
  geraetestoerung_wert_html = "voll";
  economy_pause_step();
  EXPECT_EQ(plomvar_name_html, "<B>Plomvar</B>");
  EXPECT_EQ(plomvar_wert_html, "<font color=\"#FF8000\"><B>(Pause noch 01h.30m)</B></font>");
  EXPECT_TRUE(logged("[Plomvar]: noch 01h.30m Zwangspause"));
  EXPECT_EQ(automatik_name_html, "Automatikbetrieb");
  EXPECT_EQ(automatik_wert_html, "n/v");
  EXPECT_EQ(messung_leistungsaufnahme_entfeuchter_watt_html, "n/v");
  EXPECT_EQ(minimale_luftfeuchtigkeit_einschaltperiode_html, "n/v");
  EXPECT_EQ(geraetestoerung_name_html, "Ger&auml;test&ouml;rung");
  EXPECT_EQ(geraetestoerung_wert_html,
            "n/v   ( <img src=\"./images/wassertank.png\" height=\"12\" width=\"12\" alt=\"F&uuml;llstand "
            "Wassertank\" title=\"F&uuml;llstand Wassertank\"> 42 % )");
  EXPECT_EQ(plomvar_zwangspause_inminuten, 89);
}

TEST_F(PauseStep, WithoutStagnationTheLineShowsTheChangeOverThePeriod) {
  struct Case {
    std::optional<PlomvarPoint> compare;
    const char* wert;
  };
  // The reference is 10.40 in each case. A compare value of 10.35 shows a fall of 0.05 and 10.46 a
  // rise of 0.06; no change at all is shown as a fall of 0.00. Without a compare point the line
  // keeps its n/v.
  const Case cases[] = {
      {PlomvarPoint{13 * 60 + 50, 10.35}, "nein <font color=\"green\">&darr;</font> (0.05 g/m&sup3; in 00h.20m)"},
      {PlomvarPoint{13 * 60 + 50, 10.40}, "nein <font color=\"green\">&darr;</font> (0.00 g/m&sup3; in 00h.20m)"},
      {PlomvarPoint{13 * 60 + 50, 10.46}, "nein <font color=\"red\">&uarr;</font> (0.06 g/m&sup3; in 00h.20m)"},
      {std::nullopt, "n/v"},
  };
  for (const Case& c : cases) {
    stagnated(false);
    plomvar_state->used_compare_point = c.compare;
    // The step leaves this text alone when it has nothing to show, so the previous case's text
    // would otherwise remain.
    plomvar_wert_html = "n/v";
    economy_pause_step();
    EXPECT_EQ(plomvar_wert_html, c.wert);
  }
  EXPECT_EQ(plomvar_zwangspause_inminuten, 0);
  EXPECT_TRUE(relais_status.load());
}

TEST_F(PauseStep, ARunShorterThanThePeriodShowsTheTimeStillMissing) {
  // The run is 5 minutes long and the period 20, so 15 are missing. The stored finding is true and
  // still must not start a pause.
  relais_schaltzeit = 14 * 60 - 5;
  stagnated();
  economy_pause_step();
  EXPECT_EQ(plomvar_zwangspause_inminuten, 0);
  EXPECT_EQ(plomvar_wert_html, "n/v  <font color=\"#FF8000\">(Auswertung in 00h.15m m&ouml;glich)</font>");
  EXPECT_TRUE(logged("[Plomvar]: Auswertung in 00h.15m moeglich"));
}

TEST_F(PauseStep, ADeviceFaultHoldsTheLockAndItsEndRestartsTheAnalyser) {
  geraetestoerung_status = true;
  geraetestoerung_dauer = 3;
  // The lock is set to the full period again in each minute of the fault, so it does not begin to
  // run down before the fault has ended.
  for (int m = 840; m < 843; ++m) {
    at_minute(m);
    stagnated();
    economy_pause_step();
    ASSERT_EQ(plomvar_auswertung_sperrzeit.load(), periode);
  }
  EXPECT_TRUE(logged("[Plomvar]: setze Sperrzeit fuer Plomvarerkennung auf 20 Minuten"));

  geraetestoerung_status = false;
  geraetestoerung_dauer = 0;
  for (int m = 843; m < 843 + periode; ++m) {
    at_minute(m);
    // The finding is renewed in each minute, so it is the lock that prevents the pause and not a
    // lack of stagnation.
    stagnated();
    economy_pause_step();
    ASSERT_EQ(plomvar_zwangspause_inminuten, 0) << m;
    // Minute 843 leaves 19 and minute 862 leaves 0. The lock's last minute still counts as locked,
    // so no pause starts in it either.
    ASSERT_EQ(plomvar_auswertung_sperrzeit.load(), 843 + periode - 1 - m);
  }
  EXPECT_TRUE(logged("[Plomvar]: Auswertung in 00h.01m moeglich"));
  // The lock's last minute showed 1 minute and restarted the analyser at that minute.
  EXPECT_EQ(plomvar_wert_html, "n/v  <font color=\"#FF8000\">(Auswertung in 00h.01m m&ouml;glich)</font>");
  // The new start throws away the finding made before, so the low points seen during the fault
  // cannot trigger a pause once the lock has gone.
  EXPECT_EQ(plomvar_state->cycle_start_minute, 862);
  EXPECT_EQ(plomvar_state->last_reason, "init");
  EXPECT_TRUE(logged("[Plomvar]: Zustand initialisiert ab Startminute 862"));
  EXPECT_TRUE(relais_status.load());
}

// What holds back an economy pause although the analyser sees stagnation.
struct Gate {
  const char* name;
  // A function and not a set of values, because the globals may only be changed once the fixture
  // has been built for that test.
  std::function<void()> setup;
  bool pause;
  const char* wert;
  int sperrzeit;
};

void PrintTo(const Gate& g, std::ostream* os) { *os << g.name; }

class Gates : public PauseStep, public ::testing::WithParamInterface<Gate> {};

TEST_P(Gates, StagnationStartsAPauseOnlyThroughEveryGate) {
  const Gate& g = GetParam();
  stagnated();
  // Runs after the stored finding is in place, so the condition under test is what the step meets
  // last.
  g.setup();
  economy_pause_step();
  EXPECT_EQ(plomvar_zwangspause_inminuten > 0, g.pause);
  EXPECT_EQ(relay_pin_high(), !g.pause);
  // A started pause writes a text of its own, so the expected text applies only where the pause is
  // held back.
  if (!g.pause) {
    EXPECT_EQ(plomvar_wert_html, g.wert);
  }
  EXPECT_EQ(plomvar_auswertung_sperrzeit.load(), g.sperrzeit);
}

// A moisture entry holds the pause back for three periods, here 60 minutes: 1 and 10 minutes block
// it, 60 no longer does. With a young entry the fault's duration sets no lock, and neither does it
// for a room monitor with a power of 0, whereas a plain device fault locks for 20 minutes. The
// case with the relay off changes only the flag, so the pin stays high as the test expects.
INSTANTIATE_TEST_SUITE_P(
    Conditions, Gates,
    ::testing::Values(
        Gate{"nothing in the way", [] {}, true, "", 0},
        Gate{"a room monitor",
             [] {
               change_settings([](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = 0; });
               geraetestoerung_dauer = 3;
             },
             false, "n/v", 0},
        Gate{"a dew-point alarm", [] { taupunkt_alarm = true; }, false, "n/v", 0},
        Gate{"a dew-point run-on", [] { sonderschaltung_taupunkt_gesamt = 30; }, false, "n/v", 0},
        Gate{"a device fault",
             [] {
               geraetestoerung_status = true;
               geraetestoerung_dauer = 1;
             },
             false, "n/v", periode},
        Gate{"a young moisture entry, with a device fault",
             [] {
               erkennung_feuchtigkeitseintrag = true;
               dauer_feuchtigkeitseintrag = 10;
               geraetestoerung_dauer = 1;
             },
             false, "n/v   <font color=\"blue\">(Feuchtigkeitseintrag seit 10 Minuten)</font>", 0},
        Gate{"a moisture entry of one minute",
             [] {
               erkennung_feuchtigkeitseintrag = true;
               dauer_feuchtigkeitseintrag = 1;
             },
             false, "n/v   <font color=\"blue\">(Feuchtigkeitseintrag seit 1 Minute)</font>", 0},
        Gate{"a moisture entry of three periods",
             [] {
               erkennung_feuchtigkeitseintrag = true;
               dauer_feuchtigkeitseintrag = 3 * periode;
             },
             true, "", 0},
        Gate{"the relay off", [] { relais_status = false; }, false, "n/v", 0}));

TEST_F(PauseStep, AYoungMoistureEntryNamesTheMinutesUntilTheEvaluation) {
  stagnated();
  erkennung_feuchtigkeitseintrag = true;
  // One minute short of the 60 that are needed, which also checks the singular in the message.
  dauer_feuchtigkeitseintrag = 59;
  economy_pause_step();
  EXPECT_TRUE(logged("[Plomvar]: Feuchtigkeitseintrag erkannt, Auswertung in 1 Minute moeglich"));
}

// Each limit rises only while it stays inside its setting's range; a raise left out has no log
// line and no mail row.
struct Raise {
  int min;
  int max;
  int new_min;
  int new_max;
};

class LimitRaise : public PauseStep, public ::testing::WithParamInterface<Raise> {};

TEST_P(LimitRaise, StaysInsideTheRanges) {
  const Raise& r = GetParam();
  change_settings([&r](Settings& s) {
    s.minimale_luftfeuchtigkeit = r.min;
    s.maximale_luftfeuchtigkeit = r.max;
  });
  // The file must hold the case's own limits first, so that a limit left unraised is not compared
  // with the fixture's 45 or 55.
  write_json_config("nomail");
  stagnated();
  economy_pause_step();
  // The pause starts even when neither limit can rise, since raising them is only an addition to
  // it.
  EXPECT_GT(plomvar_zwangspause_inminuten, 0);
  EXPECT_EQ(saved_wert(16), std::to_string(r.new_min));
  EXPECT_EQ(saved_wert(14), std::to_string(r.new_max));
  const std::vector<std::string> names = queue();
  ASSERT_EQ(names.size(), 1u);
  const std::string body = mail(names[0]).parts.at(0).content;
  const auto row_shown = [&](const std::string& limit, bool raised) {
    // Checks both directions: the row must be there after a raise and missing without one. The
    // mail needs the inflected form, so an n is added to the limit's name, while the log uses the
    // name as it is.
    EXPECT_EQ(body.find("Erh&ouml;hung der " + limit + "n Luftfeuchtigkeit") != std::string::npos, raised) << limit;
    EXPECT_EQ(logged("[Plomvar]: " + limit + " Luftfeuchtigkeit um 1%"), raised) << limit;
  };
  row_shown("minimale", r.new_min != r.min);
  row_shown("maximale", r.new_max != r.max);
}

// The two limits are decided separately. From 40/60 and 90/100 only the minimum rises, from 99/100
// neither does, and from 45/55 both do.
INSTANTIATE_TEST_SUITE_P(Limits, LimitRaise,
                         ::testing::Values(Raise{45, 55, 46, 56}, Raise{40, 60, 41, 60}, Raise{90, 100, 91, 100},
                                           Raise{99, 100, 99, 100}));

}  // namespace
}  // namespace damvex
