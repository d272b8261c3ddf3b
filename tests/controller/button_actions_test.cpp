/*
 * Sets a pending button action, calls the step that handles it and checks the effects on the
 * switching table, relay, LED flags, tank tracker, files and web texts. The step takes the newest
 * measured minute as its argument, while the current time comes from the published clock values,
 * and several tests depend on the two differing. Action 1 toggles the relay until midnight, action
 * 2 reports an emptied tank, and actions 3 and 4 shut the device down or reset it and end the
 * process. A handled action is set back to 0; one that cannot run yet stays pending for the next
 * call. The values under test are globals, so tests preset them to something other than the
 * expected result.
 */
#include "controller/button_actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/economy_pause.hpp"
#include "controller/climate/slow_decrease.hpp"
#include "controller/climate/switching_rules.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/panel/operator_panel.hpp"
#include "controller/panel/page_footer.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/text/session_facts.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/tank_log.hpp"
#include "tank/tank_services.hpp"

namespace damvex {
namespace {


// Minute of the day for 14:20, that is 860. It has to agree with the hour and minute published by
// the fixture.
constexpr int now_minute = 14 * 60 + 20;

class ButtonActions : public testing::LifecycleTest {
 protected:
  // Publishes a fixed time, 15 January 2025 at 14:20, because the code under test reads the
  // current minute and the date in file names from these values. The WLAN pin is made an output
  // here since the closing lamp signal drives it.
  ButtonActions() {
    root.gpio().setup_output(wlanactivity_gpio, Level::low);
    ClockValues clock;
    clock.lt_jahr = 2025;
    clock.lt_monat = 1;
    clock.lt_tag = 15;
    clock.lt_stunde = 14;
    clock.lt_minute = 20;
    clock.lt_zeitinminuten = now_minute;
    clock.lt_tag_id = {2025, 15};
    publish_clock_values(clock);
  }

  static void relay(bool on) { set_relais(on, false); }
  static void table(int value) { schalttabelle_inminuten.fill(value); }
  // Gives each of the six release values something that differs from its cleared state, so that
  // `expect_no_release` notices any one that was forgotten. As times of day the minutes are 12:00,
  // 13:20, 16:00 and 18:00.
  static void start_a_release() {
    zeitschaltfreigabe_aktiv = true;
    zeitschaltfreigabe_schaltzeit_startminute = 720;
    zeitschaltfreigabe_startminute = 800;
    zeitschaltfreigabe_endminute = 960;
    zeitschaltfreigabe_urspruengliches_pausenende = 1080;
    zeitschaltfreigabe_start_luftfeuchtigkeit = 47.5;
  }
  // Minutes are cleared to -1 and not to 0, because 0 is a valid minute, midnight. The humidity
  // has no such conflict and goes to 0.0.
  static void expect_no_release() {
    EXPECT_FALSE(zeitschaltfreigabe_aktiv);
    EXPECT_EQ(zeitschaltfreigabe_schaltzeit_startminute, -1);
    EXPECT_EQ(zeitschaltfreigabe_startminute, -1);
    EXPECT_EQ(zeitschaltfreigabe_endminute, -1);
    EXPECT_EQ(zeitschaltfreigabe_urspruengliches_pausenende, -1);
    EXPECT_EQ(zeitschaltfreigabe_start_luftfeuchtigkeit, 0.0);
  }
  // Every minute of the table from `from` to `to` (exclusive) holds `value`.
  static bool table_is(int from, int to, int value) {
    for (int m = from; m < to; ++m) {
      if (schalttabelle_inminuten[static_cast<std::size_t>(m)] != value) {
        return false;
      }
    }
    return true;
  }
  // The level changes of the pin from `t0` on.
  std::vector<FakeGpio::Drive> edges_since(int pin, double t0) {
    std::vector<FakeGpio::Drive> out;
    for (const FakeGpio::Drive& d : root.gpio().edges(pin)) {
      // The small tolerance keeps an edge that happened exactly at `t0` when floating-point
      // rounding puts it a trace earlier.
      if (d.at >= t0 - 1e-9) {
        out.push_back(d);
      }
    }
    return out;
  }
};

TEST_F(ButtonActions, NothingPendingDoesNothing) {
  // The table starts with all ones, since a step that wrongly switched off would leave zeros
  // behind.
  table(1);
  tasten_aktion_ausfuehren(now_minute);
  EXPECT_TRUE(table_is(0, minutes_per_day, 1));
  EXPECT_EQ(verbose().find("Tastendruck"), std::string::npos);
}

TEST_F(ButtonActions, ActionOneWhileOnSwitchesOffUntilMidnight) {
  table(1);
  relay(true);
  // A carried-over on-time from before the press. The manual switch-off must drop it, or it would
  // go on counting against the new schedule.
  sonderschaltung_uebertrag_ein = 90;
  start_a_release();
  // This text has to turn up unchanged in the fault line of the web page checked below.
  fuellstand_wassertank_prozent_html.set("42 %");
  taste_aktion = 1;

  tasten_aktion_ausfuehren(now_minute);

  EXPECT_EQ(taste_aktion.load(), 0);
  // Minutes before the press are history and keep their value; the new state begins with the
  // current minute itself.
  EXPECT_TRUE(table_is(0, now_minute, 1));
  EXPECT_TRUE(table_is(now_minute, minutes_per_day, 0));
  // The pause lasts from minute 860 to 1440, so its length is 580 minutes. Its end is stored as
  // 1440, the exclusive end of the day.
  EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, 580);
  EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, 1440);
  EXPECT_EQ(pausenursache, PAUSENURSACHE_KEINE);
  EXPECT_EQ(sonderschaltung_uebertrag_ein, 0);
  EXPECT_EQ(sonderschaltung_uebertrag_aus, 0);
  EXPECT_TRUE(led_status_has(LED_STATUS_FORCED_PAUSE));
  // The normal flag is added because the mode is derived from the combination of flags: normal
  // operation together with a forced pause gives this mode.
  EXPECT_EQ(get_led_mode(ledwatchdog_status.load() | LED_STATUS_NORMAL), "plomvar");
  expect_no_release();
  EXPECT_EQ(root.gpio().level(relais_gpio), Level::low);
  // The remembered relay state must follow the pin, since the two together tell later steps what
  // was switched last.
  EXPECT_FALSE(relais_status_alt.load());

  EXPECT_EQ(automatik_name_html, "Automatikbetrieb");
  EXPECT_EQ(automatik_wert_praefix_html,
            "n/v  <img src=\"./images/power.png\" height=\"12\" width=\"12\" alt=\"manueller Aus-Taster\" "
            "title=\"manueller Aus-Taster\">");
  EXPECT_EQ(minimale_luftfeuchtigkeit_einschaltperiode_html, "n/v");
  EXPECT_EQ(geraetestoerung_name_html, "Ger&auml;test&ouml;rung");
  EXPECT_EQ(geraetestoerung_wert_html,
            "n/v   ( <img src=\"./images/wassertank.png\" height=\"12\" width=\"12\" alt=\"F&uuml;llstand "
            "Wassertank\" title=\"F&uuml;llstand Wassertank\"> 42 % )");
  EXPECT_EQ(plomvar_name_html, "Plomvar");
  EXPECT_EQ(plomvar_wert_html, "n/v");
  EXPECT_TRUE(logged("[Tastendruck]: 1 (ein- oder ausschalten)")) << verbose();
  EXPECT_TRUE(logged("setze Aus-Zeit von Minute 860 (14:20 Uhr) bis Minute 1440 (24:00 Uhr)")) << verbose();
  // Action 1 also writes the day's measurement file, named after the date of the published clock.
  EXPECT_TRUE(root.exists("/var/www/html/messdaten_2025.01.15.csv"));
}

TEST_F(ButtonActions, ActionOneWhileOffSwitchesOnUntilMidnightAndEndsThePauses) {
  table(0);
  // These values describe a pause in progress, with its length, end, cause, forced part and
  // carry-over. Switching on by hand must end all of it, otherwise the old pause could switch the
  // device off again.
  sonderschaltung_entfeuchtet_gesamt = 75;
  lt_zeitinminuten_sonderschaltung_entfeuchtet_ende = 930;
  pausenursache = PAUSENURSACHE_MINIMALE_LUFTFEUCHTIGKEIT;
  plomvar_zwangspause_inminuten = 40;
  sonderschaltung_uebertrag_aus = 60;
  // Three flags go in and exactly one must remain: the pause flags are removed while the normal
  // flag is left untouched.
  led_status_set(LED_STATUS_NORMAL | LED_STATUS_FORCED_PAUSE | LED_STATUS_PLOMVAR);
  start_a_release();
  taste_aktion = 1;

  tasten_aktion_ausfuehren(now_minute);

  EXPECT_EQ(taste_aktion.load(), 0);
  EXPECT_TRUE(table_is(0, now_minute, 0));
  EXPECT_TRUE(table_is(now_minute, minutes_per_day, 1));
  EXPECT_EQ(sonderschaltung_entfeuchtet_gesamt, 0);
  EXPECT_EQ(lt_zeitinminuten_sonderschaltung_entfeuchtet_ende, -1);
  EXPECT_EQ(pausenursache, PAUSENURSACHE_KEINE);
  EXPECT_EQ(plomvar_zwangspause_inminuten, 0);
  EXPECT_EQ(sonderschaltung_uebertrag_aus, 0);
  EXPECT_EQ(ledwatchdog_status.load(), LED_STATUS_NORMAL);
  expect_no_release();
  EXPECT_EQ(root.gpio().level(relais_gpio), Level::high);
  EXPECT_TRUE(relais_status_alt.load());
}

TEST_F(ButtonActions, ActionTwoTellsTheTrackerAndClearsAFaultOnlyUnderItsLedFlag) {
  struct Case {
    const char* name;
    bool fault;     // `geraetestoerung_status`
    bool led_flag;  // `LED_STATUS_FAULT`
    const char* event;  // in the tank's event log, with the button's reason
    const char* reason;
    bool cleared;
  };
  // The four combinations separate two decisions. The event and its reason depend on the fault
  // status alone, while the clearing depends on the LED flag alone. In the third case the tank
  // counts as emptied but the fault stays, and in the fourth the leftovers are cleared without any
  // fault.
  const Case cases[] = {
      {"fault shown", true, true, "tank_emptied", "initial_empty_confirmed", true},
      {"no fault", false, false, "tank_manual_reset", "user_pressed_reset", false},
      {"fault without its flag", true, false, "tank_emptied", "initial_empty_confirmed", false},
      {"flag without a fault", false, true, "tank_manual_reset", "user_pressed_reset", true},
  };
  // More decimals than the results keep: 51.2345 becomes 51.23 and 9.876 becomes 9.88, which shows
  // that the start values are rounded to two places.
  minute_at(mittelwert_luftfeuchtigkeit, now_minute) = 51.2345;
  minute_at(mittelwert_wassergehalt, now_minute) = 9.876;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own tracker, because the cycle number expected below is the same every
    // time and would otherwise go on rising from case to case.
    const auto tracker = testing::capturing_tracker(root);
    set_wassertank_tracker(tracker, IncrementParams{});
    root.write("/var/www/html/geraetestoerung.dat", "12\n300\n\n\n");
    root.write("/var/www/html/geraetestoerung.bak", "11\n300\n\n\n");
    geraetestoerung_status = c.fault;
    // From here on the presets differ from both 0 and the measured values, so a value that was
    // kept can be told from one that was reset.
    geraetestoerung_dauer = 12;
    ledwatchdog_status = LED_STATUS_NORMAL | (c.led_flag ? LED_STATUS_FAULT : 0);
    entfeuchtungsdauer_minuten = 77;
    luftfeuchtigkeit_minutenzaehler = 33;
    start_wassergehalt_einschaltperiode = 12.0;
    minimaler_wassergehalt_einschaltperiode_absolut = 8.0;
    maximaler_wassergehalt_einschaltperiode_absolut = 13.0;
    minimaler_wassergehalt_zeitpunkt_absolut = 40;
    maximaler_wassergehalt_zeitpunkt_absolut = 50;
    taste_aktion = 2;

    tasten_aktion_ausfuehren(now_minute);

    EXPECT_EQ(taste_aktion.load(), 0);
    EXPECT_EQ(testing::tank_event_types(root), std::vector<std::string>{c.event});
    EXPECT_EQ(testing::tank_events(root, c.event).at(0)["context"]["reason"], c.reason);
    EXPECT_EQ(tracker->cycle_id(), 4);
    // The running time and the curve's extremes restart in every case, with or without a fault.
    // Lowest and highest both begin at the current reading, so later minutes can only widen the
    // range.
    EXPECT_EQ(entfeuchtungsdauer_minuten, 0);
    EXPECT_EQ(minimale_luftfeuchtigkeit_einschaltperiode, 51.23);
    EXPECT_EQ(maximale_luftfeuchtigkeit_einschaltperiode, 51.23);
    EXPECT_EQ(minimaler_wassergehalt_einschaltperiode, 9.88);
    EXPECT_EQ(maximaler_wassergehalt_einschaltperiode, 9.88);
    for (int minute : {minimale_luftfeuchtigkeit_zeitpunkt, maximale_luftfeuchtigkeit_zeitpunkt,
                       minimaler_wassergehalt_zeitpunkt, maximaler_wassergehalt_zeitpunkt}) {
      EXPECT_EQ(minute, now_minute);
    }
    // The fault survives only where it was set and not cleared, which is the third case.
    EXPECT_EQ(geraetestoerung_status, c.fault && !c.cleared);
    EXPECT_EQ(geraetestoerung_dauer, c.cleared ? 0 : 12);
    EXPECT_EQ(led_status_has(LED_STATUS_FAULT), c.led_flag && !c.cleared);
    EXPECT_TRUE(led_status_has(LED_STATUS_NORMAL));
    EXPECT_EQ(root.exists("/var/www/html/geraetestoerung.dat"), !c.cleared);
    EXPECT_EQ(root.exists("/var/www/html/geraetestoerung.bak"), !c.cleared);
    // The run's long-term references change only when the fault is cleared. In the other two cases
    // they must keep their presets, since the run goes on.
    EXPECT_EQ(luftfeuchtigkeit_minutenzaehler, c.cleared ? 0 : 33);
    EXPECT_EQ(start_wassergehalt_einschaltperiode, c.cleared ? 9.88 : 12.0);
    EXPECT_EQ(minimaler_wassergehalt_einschaltperiode_absolut, c.cleared ? 9.88 : 8.0);
    EXPECT_EQ(maximaler_wassergehalt_einschaltperiode_absolut, c.cleared ? 9.88 : 13.0);
    EXPECT_EQ(minimaler_wassergehalt_zeitpunkt_absolut, c.cleared ? 0 : 40);
    EXPECT_EQ(maximaler_wassergehalt_zeitpunkt_absolut, c.cleared ? 0 : 50);
  }
  // Each message is due twice: two cases carry the LED flag and clear, two have a fault and two
  // have none.
  EXPECT_EQ(count_logged("setze Geraetestoerung nach manueller Tankentleerung zurueck"), 2);
  EXPECT_EQ(count_logged("manuelle Leerung Wassertank erkannt, aktualisiere Fuellstandsberechnung"), 2);
  EXPECT_EQ(count_logged("manuelle vorzeitige Leerung Wassertank erkannt, verwerfe Fuellstandsberechnung"), 2);
}

TEST_F(ButtonActions, ActionTwoOnAFullCardEmptiesTheTankInMemory) {
  minute_at(mittelwert_luftfeuchtigkeit, now_minute) = 51.2;
  minute_at(mittelwert_wassergehalt, now_minute) = 9.9;
  // Both branches are tried, since an emptied tank and an early reset report different events to
  // the tracker.
  for (const bool fault : {true, false}) {
    SCOPED_TRACE(fault);
    const auto tracker = testing::capturing_tracker(root);
    set_wassertank_tracker(tracker, IncrementParams{});
    geraetestoerung_status = fault;
    taste_aktion = 2;
    // The lack of space covers only the action itself, so set-up and checks are not affected by
    // failing writes.
    root.fs().set_no_space(true);
    EXPECT_NO_THROW(tasten_aktion_ausfuehren(now_minute));
    root.fs().set_no_space(false);
    // The action must count as done although nothing could be saved. If it stayed pending, the
    // next cycle would empty the tank a second time.
    EXPECT_EQ(taste_aktion.load(), 0);
    EXPECT_EQ(tracker->cycle_id(), 4);
  }
  geraetestoerung_status = false;
}

// The button's step runs before the minute pass: in a minute's first second the current minute has
// no values yet, and at 00:00:00 the tables still hold the day before, whose last minute is the
// newest measured one. The curve and, with a fault shown, the run's water-content references
// start from that minute, never from a minute's empty 0.
TEST_F(ButtonActions, ActionTwoStartsTheCurveFromTheNewestMeasuredMinute) {
  struct Case {
    const char* name;
    int hour, minute;  // the clock when the press is handled, at second 00
    int day;
    int measured;  // the minute whose pass completed last
    double stale_h, stale_wc;  // what the current minute's entries hold (0: none yet)
  };
  // In the first case minute 859 is the last measured one while the clock shows 860. In the
  // second, minute 1439 is the newest, and minute 0 holds 55.5 and 8.5, which look like plausible
  // readings. Taking the current minute would therefore yield 0 or 55.5 where 62.35 is expected.
  const Case cases[] = {
      {"first second of a minute", 14, 20, 15, now_minute - 1, 0.0, 0.0},
      // Minute 0 still holds 00:00 of the day before.
      {"00:00:00 before the day change", 0, 0, 16, minutes_per_day - 1, 55.5, 8.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockValues clock;
    clock.lt_jahr = 2025;
    clock.lt_monat = 1;
    clock.lt_tag = c.day;
    clock.lt_stunde = c.hour;
    clock.lt_minute = c.minute;
    clock.lt_zeitinminuten = c.hour * 60 + c.minute;
    clock.lt_tag_id = {2025, 15};  // the day change has not run yet
    publish_clock_values(clock);
    mittelwert_luftfeuchtigkeit.fill(0.0);
    mittelwert_wassergehalt.fill(0.0);
    minute_at(mittelwert_luftfeuchtigkeit, c.measured) = 62.345;
    minute_at(mittelwert_wassergehalt, c.measured) = 10.456;
    // Written after the measured minute; the two indices differ in both cases, so neither value
    // overwrites the other.
    minute_at(mittelwert_luftfeuchtigkeit, clock.lt_zeitinminuten) = c.stale_h;
    minute_at(mittelwert_wassergehalt, clock.lt_zeitinminuten) = c.stale_wc;
    const auto tracker = testing::capturing_tracker(root);
    set_wassertank_tracker(tracker, IncrementParams{});
    geraetestoerung_status = true;
    ledwatchdog_status = LED_STATUS_NORMAL | LED_STATUS_FAULT;
    entfeuchtungsdauer_minuten = 77;
    taste_aktion = 2;

    tasten_aktion_ausfuehren(c.measured);

    EXPECT_EQ(taste_aktion.load(), 0);
    EXPECT_EQ(testing::tank_event_types(root), std::vector<std::string>{"tank_emptied"});
    EXPECT_EQ(minimale_luftfeuchtigkeit_einschaltperiode, 62.35);
    EXPECT_EQ(maximale_luftfeuchtigkeit_einschaltperiode, 62.35);
    EXPECT_EQ(minimaler_wassergehalt_einschaltperiode, 10.46);
    EXPECT_EQ(maximaler_wassergehalt_einschaltperiode, 10.46);
    // The value comes from the measured minute but its time stamp is the clock's. In the first
    // case the reading of minute 859 is entered for minute 860.
    EXPECT_EQ(minimale_luftfeuchtigkeit_zeitpunkt, clock.lt_zeitinminuten);
    EXPECT_EQ(start_wassergehalt_einschaltperiode, 10.46);
    EXPECT_EQ(minimaler_wassergehalt_einschaltperiode_absolut, 10.46);
    EXPECT_EQ(maximaler_wassergehalt_einschaltperiode_absolut, 10.46);
    EXPECT_FALSE(geraetestoerung_status);
    EXPECT_FALSE(led_status_has(LED_STATUS_FAULT));
    EXPECT_EQ(entfeuchtungsdauer_minuten, 0);
  }
}

// Before the start pass's minute the tables are empty, and at 00:00:00 they are the day before's:
// action 2 would start the curve from nothing, and action 1 would write the day before's values
// into the new day's file (which the day change then reads back as the new day's) and switch a
// table that the day change rebuilds. Both stay pending until a minute of the day is measured.
TEST_F(ButtonActions, ActionsOneAndTwoWaitForAMeasuredMinuteOfTheDay) {
  struct Case {
    const char* name;
    int action;
    int minute;  // the clock, at second 00, of 16 January
    int measured;
  };
  // A measured minute of -1 means that no pass has completed yet. Action 2 at 00:00:00 is not in
  // this list because it may use the last minute of the day before, as the previous test shows.
  const Case cases[] = {
      {"action 1 before the start pass's minute", 1, now_minute, -1},
      {"action 2 before the start pass's minute", 2, now_minute, -1},
      {"action 1 at 00:00:00 before the day change", 1, 0, minutes_per_day - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockValues clock;
    clock.lt_jahr = 2025;
    clock.lt_monat = 1;
    clock.lt_tag = 16;
    clock.lt_stunde = c.minute / 60;
    clock.lt_minute = c.minute % 60;
    clock.lt_zeitinminuten = c.minute;
    clock.lt_tag_id = {2025, 16};
    publish_clock_values(clock);
    mittelwert_luftfeuchtigkeit.fill(0.0);
    mittelwert_wassergehalt.fill(0.0);
    // With a measured minute the tables are full, as they are at midnight with the day before's
    // values. Waiting then has to follow from the minute passed in, not from empty entries.
    if (c.measured >= 0) {
      mittelwert_luftfeuchtigkeit.fill(58.0);
      mittelwert_wassergehalt.fill(9.5);
    }
    const auto tracker = testing::capturing_tracker(root);
    set_wassertank_tracker(tracker, IncrementParams{});
    table(1);
    relay(true);
    taste_aktion = c.action;

    tasten_aktion_ausfuehren(c.measured);

    // Nothing may happen while the action waits: no log line, no tank event, no change to the
    // table and no file for the new day.
    EXPECT_EQ(taste_aktion.load(), c.action);
    EXPECT_EQ(verbose().find("Tastendruck"), std::string::npos) << verbose();
    EXPECT_TRUE(testing::tank_event_types(root).empty());
    EXPECT_TRUE(table_is(0, minutes_per_day, 1));
    EXPECT_FALSE(root.exists("/var/www/html/messdaten_2025.01.16.csv"));

    // The cycle's minute pass measures the current minute; the next cycle takes the action up.
    minute_at(mittelwert_luftfeuchtigkeit, c.minute) = 58.0;
    minute_at(mittelwert_wassergehalt, c.minute) = 9.5;
    // Now the measured minute equals the clock's minute. For the midnight case it goes from 1439
    // to 0, and the same action, still pending, switches off minutes 0 to 1439.
    tasten_aktion_ausfuehren(c.minute);
    EXPECT_EQ(taste_aktion.load(), 0);
    EXPECT_NE(verbose().find("Tastendruck"), std::string::npos);
    if (c.action == 1) {
      EXPECT_TRUE(table_is(c.minute, minutes_per_day, 0));
    } else {
      EXPECT_EQ(minimaler_wassergehalt_einschaltperiode, 9.5);
    }
    // The next case expects neither a button line in the log nor a file for this date, so both are
    // removed.
    std::filesystem::remove(root.path("/var/www/html/verbose.log"));
    std::filesystem::remove(root.path("/var/www/html/messdaten_2025.01.16.csv"));
  }
}

// Actions 3 and 4 end the process; each test runs one of them.
class EndingActions : public ButtonActions {
 protected:
  // Starts with the relay on, because the first thing the lamp signal shows is the relay going
  // off, and without a change of level there would be no edge to find.
  EndingActions() {
    table(1);
    relay(true);
    root.clock().advance(5.0);  // the set-up's drives lie before the action's
    // The power-off shell records whether the stop sequence had finished before it started.
    root.runner().on_call([this](const FakeProcesses::Call& c) -> std::optional<FakeProcesses::Reply> {
      if (c.program() != "bash") {
        return std::nullopt;
      }
      // Read at the moment of the call. Checking it after the action would only show that the
      // shutdown finished at some point, not that it came first.
      stopped_before_shell = orderly_shutdown_complete.load();
      return FakeProcesses::Reply{};
    });
  }

  // The relay goes off, a second later the lit pins go on, a second after that off again.
  void expect_lamp_signal(double t0, const std::vector<int>& lit) {
    // The first relay edge must fall exactly at `t0`: the device is switched off before any lamp
    // lights up.
    const auto relay_edges = edges_since(relais_gpio, t0);
    ASSERT_GE(relay_edges.size(), 1U);
    EXPECT_EQ(relay_edges[0].level, Level::low);
    EXPECT_NEAR(relay_edges[0].at, t0, 1e-6);
    for (int pin : lit) {
      SCOPED_TRACE(pin);
      auto e = edges_since(pin, t0);
      // When the relay is itself one of the lit pins, its first edge is the switch-off at `t0`. It
      // is dropped so that the next two are on after 1 s and off after 2 s, as for the other pins.
      if (pin == relais_gpio) {
        e.erase(e.begin());
      }
      ASSERT_GE(e.size(), 2U);
      EXPECT_EQ(e[0].level, Level::high);
      EXPECT_NEAR(e[0].at - t0, 1.0, 1e-6);
      EXPECT_EQ(e[1].level, Level::low);
      EXPECT_NEAR(e[1].at - t0, 2.0, 1e-6);
    }
  }
  std::vector<std::vector<std::string>> shells() {
    std::vector<std::vector<std::string>> out;
    for (const FakeProcesses::Call& c : root.runner().calls_of("bash")) {
      // The shell has to be detached, since it sleeps first and must go on after this process has
      // ended.
      EXPECT_TRUE(c.detached);
      out.push_back(c.argv);
    }
    return out;
  }

  // Stays empty when no shell was started, so comparing it with true also proves that the call
  // took place.
  std::optional<bool> stopped_before_shell;
};

TEST_F(EndingActions, ActionThreeStopsEverythingAndLeavesThePowerOffToADetachedShell) {
  usercontext_is_root = true;
  taste_aktion = 3;
  const double t0 = root.clock().monotonic();
  // The action does not return but ends the process. `exit_code_of` turns that end into a value,
  // which lets the test go on and look at what was left behind.
  EXPECT_EQ(exit_code_of([] { tasten_aktion_ausfuehren(now_minute); }), 0);

  expect_lamp_signal(t0, {ledwatchdog_gpio, wlanactivity_gpio});
  EXPECT_NE(bootlog().find("Das System wird heruntergefahren."), std::string::npos) << bootlog();
  EXPECT_EQ(copyright_html().get(),
            copyright_default_html() + " <font color=\"#FF0000\"><b>(Warte auf Ger&auml;teneustart)</b></font>");
  EXPECT_TRUE(orderly_shutdown_complete.load());
  EXPECT_EQ(stopped_before_shell, true);
  // The sleep of 5 s gives this process time to exit before the power goes off.
  EXPECT_EQ(shells(), (std::vector<std::vector<std::string>>{{"/bin/bash", "-l", "-c", "sleep 5; shutdown -h 0"}}));
  EXPECT_EQ(root.runner().exits(), std::vector<int>{0});
  EXPECT_TRUE(root.gpio().released());  // by the regular end
  EXPECT_TRUE(root.runner().calls_of("systemd-run").empty());
  EXPECT_TRUE(logged("[Tastendruck]: 3 (Geraet ausschalten)")) << verbose();
}

TEST_F(EndingActions, ActionThreeWithoutRootRightsAsksSudoForThePowerOff) {
  usercontext_is_root = false;
  taste_aktion = 3;
  EXPECT_EQ(exit_code_of([] { tasten_aktion_ausfuehren(now_minute); }), 0);
  // The option -n makes sudo fail at once instead of asking for a password that nobody could type
  // here. The shell runs through sudo and calls sudo again for the shutdown itself.
  EXPECT_EQ(shells(), (std::vector<std::vector<std::string>>{
                          {"/usr/bin/sudo", "-n", "/bin/bash", "-l", "-c", "sleep 5; sudo shutdown -h 0"}}));
}

TEST_F(EndingActions, ActionFourStopsEverythingAndRebootsIntoTheFactorySettings) {
  usercontext_is_root = true;
  // Must come before the action, because it prepares the device files and returns the place where
  // the reset notes whether the shutdown was already complete.
  const auto stopped_before_reset = factory_reset_device();
  taste_aktion = 4;
  const double t0 = root.clock().monotonic();
  EXPECT_EQ(exit_code_of([] { tasten_aktion_ausfuehren(now_minute); }), 0);

  // Here the relay pin lights up together with the two LEDs, which sets this signal apart from
  // that of action 3.
  expect_lamp_signal(t0, {ledwatchdog_gpio, wlanactivity_gpio, relais_gpio});
  EXPECT_EQ(*stopped_before_reset, true);
  EXPECT_FALSE(root.exists("/var/www/html/production.info"));
  EXPECT_EQ(root.read("/etc/hostname"), "quarnivo\n");
  // The reboot timer comes after the reset.
  std::vector<std::string> programs;
  // Calls are listed in the order they were made, so filtering for the two programs shows that the
  // network reset ran before the reboot was scheduled.
  for (const FakeProcesses::Call& c : root.runner().calls()) {
    if (c.program() == "nmcli" || c.program() == "systemd-run") {
      programs.push_back(c.program());
    }
  }
  EXPECT_EQ(programs, (std::vector<std::string>{"nmcli", "systemd-run"}));
  EXPECT_EQ(root.runner().exits(), std::vector<int>{0});
  // The reboot goes through systemd-run alone; a power-off shell as in action 3 would compete with
  // it.
  EXPECT_TRUE(shells().empty());
}

}  // namespace
}  // namespace damvex
