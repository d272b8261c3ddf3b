/*
 * Runs the dehumidifier's fault check minute by minute against a simulated clock, file system and
 * mail queue, and checks what it decides from the measured power. A test picks a current sensor,
 * plugs or no meter and feeds one reading per minute; the fixture moves the clock, stores the
 * reading where the check looks for it, runs `device_fault_step` and records a newly queued mail.
 * The state under test lives in process-wide variables, so the fixture resets it before and after
 * a test, and loops that run the check reset it between their cases. The last tests cover the file
 * that carries a fault over a restart: its parsing, its backup copy and writes that fail.
 */
#include "controller/switching/device_fault.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/climate/climate_alarms.hpp"
#include "controller/climate/slow_decrease.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/panel/clock_thread.hpp"
#include "controller/panel/led_status.hpp"
#include "controller/switching/humidity_curve_detection.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/logs/clock_values.hpp"
#include "foundation/mail/mail_html.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/plug_record.hpp"
#include "plugs/plug_switching.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/mime_reader.hpp"
#include "support/tank_log.hpp"
#include "support/checked.hpp"
#include "tank/tank_services.hpp"

namespace damvex {
namespace {


// What one minute brings: the power, and whether the plugs' reading may be judged (the last poll
// reached them). `unknown` is a plug reading that failed or that a switch-on reset.
struct MinutePower {
  int watt = 0;
  // Reaches the check on the plug path alone: with a current sensor `minute` ignores this flag and
  // stores the watts as they are.
  bool checkable = true;
};
// Differs from `unreachable`: here the poll counts as made but brought no number, while
// `unreachable` carries a number that must not be judged.
constexpr MinutePower unknown{-1, true};
constexpr MinutePower unreachable(int watt) { return {watt, false}; }

// A queued fault mail: the fault minutes when it was queued, and its priority.
struct Mail {
  // Read after the pass has run, so it already includes the minute that queued the mail.
  int fault_minutes;
  std::string priority;
  bool operator==(const Mail&) const = default;
};
// Lets a failed comparison print readable mails. GoogleTest finds it through argument-dependent
// lookup, so it has to stay in the namespace of `Mail`.
std::ostream& operator<<(std::ostream& os, const Mail& m) {
  return os << "{" << m.fault_minutes << ", " << m.priority << "}";
}

// A dehumidifier that runs since 14:00, wanted on, in a room at 9.50 g/m³ whose on-period low was
// as much at 14:02; its mails are read back from a queue without earlier mails, its tank shows
// what the tracker says.
class DeviceFault : public testing::LifecycleTest {
 protected:
  // The clock stands at 14:05, but `minute` advances it before it judges, so the first pass of a
  // test is at 14:06. The member initialisers have run before this body, which is why `tracker`
  // can be installed here. `reset` has to come before `relais_status` is set, because it switches
  // the relay off.
  DeviceFault() {
    root.clock().set_local("2026-03-10 14:05:00");
    update_localtime_pass(platform().clock.wall());
    mail_device();
    change_settings([](Settings& s) {
      s.verbose_log_flag_override = true;
      s.leistungsaufnahme_entfeuchter_watt = 175;
    });
    set_wassertank_tracker(tracker, IncrementParams{});
    wassertank_fuellstand_aktualisieren();
    reset();
    // Without this, a mail sent by an earlier test in the same process could hold back a normal
    // mail here through the mail spacing.
    letzte_mail_gesendet_monotonic.reset();
    relais_status = true;
    relais_schaltzeit = 14 * 60;
    start_wassergehalt_einschaltperiode = 9.6;
    minimaler_wassergehalt_einschaltperiode = 9.5;
    minimaler_wassergehalt_zeitpunkt = 14 * 60 + 2;
  }
  ~DeviceFault() override { reset(); }

  // Returns the process-wide state to no fault, no meter and relay off. It leaves the clock,
  // `relais_schaltzeit`, the on-period's water contents and the files alone, so a loop over cases
  // has to switch the relay on again and deal with an old fault file itself.
  static void reset() {
    geraetestoerung_status = false;
    geraetestoerung_dauer = 0;
    geraetestoerung_clear_streak = 0;
    geraetestoerung_auswertung_sperrzeit = 0;
    geraetestoerung_verifikation_aktiv = false;
    geraetestoerung_verifikation_fault_streak = 0;
    geraetestoerung_verifikation_bestaetigt = false;
    legacy_tank_full_water_gm3.reset();
    legacy_tank_post_full_peak_gm3.reset();
    ad_sensor_detect = false;
    ble_sensor_detect = false;
    ble_communication_status = false;
    messung_leistungsaufnahme_ble = -1;
    liste_sem6000_devices.set({});
    tankmessung_wartungsmodus = false;
    relais_status = false;
    led_status_clear(LED_STATUS_FAULT);
    sperrzeit_feuchtigkeitseintrag = 0;
  }

  void current_sensor() { ad_sensor_detect = true; }
  // The number of listed plugs matters to the result, not just their presence: 13 W is a fault
  // minute with two plugs, although one plug's threshold is 9 W. The index becomes the last digit
  // of the address, which keeps the addresses distinct.
  void plugs(int n) {
    ble_sensor_detect = true;
    std::vector<BleDeviceInfo> list(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      list[static_cast<std::size_t>(i)].address = "AA:BB:CC:DD:EE:0" + std::to_string(i);
    }
    liste_sem6000_devices.set(list);
    standard_ble_mark_switch_result("on", true);
  }
  // A fault found before: active, with its minutes, the LED flag and the file.
  void active_fault(int minutes) {
    geraetestoerung_status = true;
    geraetestoerung_dauer = minutes;
    led_status_set(LED_STATUS_FAULT);
    writefile_geraetestoerung();
  }

  // The next minute's pass of the fault check with the minute's power.
  void minute(MinutePower p, double wc = 9.5) {
    // The clock has to move before the values are stored, because both arrays are indexed by the
    // minute of the day: the first call after 14:05 writes index 846. With neither meter detected
    // the power is dropped, and the water content alone reaches the check.
    root.clock().advance(60);
    update_localtime_pass(platform().clock.wall());
    const int now = clock_values().lt_zeitinminuten;
    mittelwert_wassergehalt[now] = wc;
    if (ad_sensor_detect.load()) {
      messung_leistungsaufnahme_entfeuchter_watt[now] = p.watt;
    } else if (ble_sensor_detect.load()) {
      ble_communication_status = p.checkable;
      // A failed reading stays out of the power history; only the current value becomes -1.
      if (p.watt >= 0) {
        ble_power_hist_add("std", p.watt);
      }
      messung_leistungsaufnahme_ble = p.watt;
    }
    const std::size_t mails_before = root.queued_mails().size();
    device_fault_step();
    const std::vector<std::string> names = root.queued_mails();
    // The count before the pass tells a new mail from those already waiting. If one pass queued
    // several, only the last in the list would be recorded.
    if (names.size() > mails_before) {
      const testing::MimeMessage m = testing::parse_mime(root.read("/var/www/html/" + names.back()));
      mails.push_back({geraetestoerung_dauer, m.header("X-Priority") == "2" ? "high" : "normal"});
      last_mail = m;
    }
  }

  std::vector<std::string> tank_operations(const std::string& op) const { return testing::tank_reports(root, op); }
  static std::string fill() { return fuellstand_wassertank_prozent_html.get(); }
  static std::string icon() { return std::string(wassertank_icon_html); }
  bool fault_file() const { return root.exists("/var/www/html/geraetestoerung.dat"); }

  std::vector<Mail> mails;
  testing::MimeMessage last_mail;
  // Built from the base class's `root`, which exists by the time members are initialised. The
  // tests keep this pointer to ask the tracker for its cycle after the check has reported to it.
  std::shared_ptr<FillScoreTracker> tracker = testing::capturing_tracker(root);
};


// One minute below the threshold is a suspicion, a second one confirms the fault. Both limits are
// tested from each side: 9 W against 10 W with the current sensor, 13 W against 14 W with two
// plugs.
TEST_F(DeviceFault, ThePowerPatternJudgesEachOnMinuteAgainstTheIdleThreshold) {
  struct Case {
    const char* name;
    int plug_count;  // 0: the current sensor
    std::vector<MinutePower> minutes;
    std::vector<int> fault_minutes;  // after each minute
    bool fault;
    std::string value_line;  // after the last minute; "@" stands for the tank icon and the fill
  };
  // The undecided minute in the two-plug case leaves the count at 1, so the 13 W after it makes 2
  // and confirms. A working minute instead sets the count back to 0. With the current sensor a
  // failed read of -1 lies below the threshold and is counted like any low value, shown as "-01
  // W".
  const Case cases[] = {
      {"current sensor, 9 W twice: suspicion, then the fault", 0, {{9}, {9}}, {1, 2}, true,
       "<B>Beh&auml;lter voll?</B> ( Leistungsaufnahme: 009 W, @ )"},
      {"current sensor, 9 W: a suspicion", 0, {{9}}, {1}, false, "<B>Verdacht!</B> ( Leistungsaufnahme: 009 W, @ )"},
      {"current sensor, 10 W works", 0, {{10}}, {0}, false, "nein   ( @ )"},
      {"a failed sensor read counts as a fault minute", 0, {{-1}, {-1}}, {1, 2}, true,
       "<B>Beh&auml;lter voll?</B> ( Leistungsaufnahme: -01 W, @ )"},
      {"two plugs, 13 W is a fault minute", 2, {{13}}, {1}, false, "<B>Verdacht!</B> ( Leistungsaufnahme: 013 W, @ )"},
      {"two plugs, 14 W works", 2, {{14}}, {0}, false, "nein   ( @ )"},
      {"a suspicion, an undecided minute, then a fault minute confirms", 2, {{13}, unreachable(13), {13}},
       {1, 1, 2}, true, "<B>Beh&auml;lter voll?</B> ( Leistungsaufnahme: 013 W, @ )"},
      {"a suspicion ends with a working minute", 0, {{9}, {200}}, {1, 0}, false, "nein   ( @ )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // A cycle of its own: a second full report in one cycle writes nothing.
    tracker = testing::capturing_tracker(root);
    set_wassertank_tracker(tracker, IncrementParams{});
    relais_status = true;
    mails.clear();
    c.plug_count == 0 ? current_sensor() : plugs(c.plug_count);
    std::vector<int> seen;
    for (const MinutePower& p : c.minutes) {
      minute(p);
      seen.push_back(geraetestoerung_dauer);
    }
    EXPECT_EQ(seen, c.fault_minutes);
    EXPECT_EQ(geraetestoerung_status, c.fault);
    std::string expected = c.value_line;
    // Icon and fill are put in after the last pass, since the fill text can change while the case
    // runs. A value line needs its "@": without one, `find` returns `npos` and `replace` throws.
    expected.replace(expected.find('@'), 1, icon() + " " + fill());
    EXPECT_EQ(geraetestoerung_wert_html, expected);
    EXPECT_EQ(geraetestoerung_name_html, c.fault ? "<B>Ger&auml;test&ouml;rung (!)</B>" : "Ger&auml;test&ouml;rung");
    EXPECT_EQ(led_status_has(LED_STATUS_FAULT), c.fault);
    EXPECT_EQ(fault_file(), c.fault);
    EXPECT_EQ(tank_operations("on_tank_full"), c.fault ? std::vector<std::string>{"full_detect_reason=power_pattern"}
                                                       : std::vector<std::string>{});
    EXPECT_EQ(sperrzeit_feuchtigkeitseintrag.load(), c.fault ? 20 : 0);
    // The mail spacing is not reset between cases, yet the failed-sensor case gets its high mail a
    // few minutes after that of the first case. A high mail therefore does not wait for the
    // spacing.
    const std::vector<Mail> expected_mails = c.fault ? std::vector<Mail>{{2, "high"}} : std::vector<Mail>{};
    EXPECT_EQ(mails, expected_mails);
    // `reset` does not touch files, so a fault file left here would make `fault_file` true in the
    // next case, which may expect none.
    deletefile_geraetestoerung();
  }
}

// Ending a fault takes two working minutes without a gap. The first 100 W is followed by an
// undecided minute, which breaks the streak, so the fault outlasts the fourth minute and ends with
// the fifth.
TEST_F(DeviceFault, TwoWorkingMinutesInARowEndTheFault) {
  plugs(1);
  active_fault(5);
  // Starts the curve at 9.3 and gives both counters values other than 0, so that the 9.8 and the
  // zeros expected below can only come from the end of the fault.
  restart_on_period_curve(14 * 60, 60.0, 9.3);
  entfeuchtungsdauer_minuten = 33;
  luftfeuchtigkeit_minutenzaehler = 12;
  const std::vector<MinutePower> minutes = {{3}, {100}, unreachable(100), {100}, {100}};
  std::vector<bool> fault;
  for (const MinutePower& p : minutes) {
    minute(p, 9.8);
    fault.push_back(geraetestoerung_status);
  }
  EXPECT_EQ(fault, (std::vector<bool>{true, true, true, true, false}));
  EXPECT_EQ(tank_operations("on_tank_emptied"), (std::vector<std::string>{"reason=power_recovery_after_full"}));
  EXPECT_EQ(geraetestoerung_dauer, 0);
  EXPECT_EQ(geraetestoerung_clear_streak.load(), 0);
  EXPECT_EQ(entfeuchtungsdauer_minuten.load(), 0);
  EXPECT_EQ(luftfeuchtigkeit_minutenzaehler, 0);
  const int now = clock_values().lt_zeitinminuten;
  for (double v : {start_wassergehalt_einschaltperiode, minimaler_wassergehalt_einschaltperiode,
                   minimaler_wassergehalt_einschaltperiode_absolut, maximaler_wassergehalt_einschaltperiode,
                   maximaler_wassergehalt_einschaltperiode_absolut}) {
    EXPECT_EQ(v, 9.8);
  }
  EXPECT_EQ(minimaler_wassergehalt_zeitpunkt, now);
  EXPECT_EQ(maximaler_wassergehalt_zeitpunkt, now);
  // The other times become the current minute of the day, but this one is 0, the same as the
  // cleared `entfeuchtungsdauer_minuten`.
  EXPECT_EQ(minimaler_wassergehalt_zeitpunkt_absolut, 0);
  EXPECT_FALSE(led_status_has(LED_STATUS_FAULT));
  EXPECT_FALSE(fault_file());
  // The copy has to go together with the main file: `readfile_geraetestoerung` falls back to it
  // when the main file is missing, so a leftover copy would bring the ended fault back after a
  // restart.
  EXPECT_FALSE(root.exists("/var/www/html/geraetestoerung.bak"));
  EXPECT_EQ(geraetestoerung_name_html, "Ger&auml;test&ouml;rung");
  EXPECT_EQ(geraetestoerung_wert_html, "nein   ( " + icon() + " 0% )");
  EXPECT_TRUE(logged("[Geraetestoerung]: beendet (nach 2 sauberen Minuten)"));
}

// Keeps the file system full through the whole sequence. The second 3 W minute finds the fault and
// the second 100 W minute ends it, just as with free space, and no pass may throw because a write
// failed.
TEST_F(DeviceFault, OnAFullCardAFullTankAndItsEmptyingCostOnlyTheTanksFiles) {
  plugs(1);
  root.fs().set_no_space(true);
  const std::vector<MinutePower> minutes = {{3}, {3}, {100}, {100}};
  std::vector<bool> fault;
  for (const MinutePower& p : minutes) {
    ASSERT_NO_THROW(minute(p, 9.8));
    fault.push_back(geraetestoerung_status);
  }
  root.fs().set_no_space(false);
  EXPECT_EQ(fault, (std::vector<bool>{false, true, true, false}));
  // The tracker went through the full and the emptying in memory: the next save writes cycle 4.
  EXPECT_EQ(tracker->cycle_id(), 4);
  // Any report that saves the tracker's state would do here. It comes after space is available
  // again, so the file shows whether the cycle number kept in memory was carried over.
  tracker->on_dehumidifier_off(std::nullopt, "relay_off");
  EXPECT_EQ(parse_json(root.read(testing::tank_state_path))["cycle_id"], 4);
}

// The first working minute leaves the fault active but already changes the row: the name loses its
// warning mark, and the value asks to check for an emptying instead of reporting a full tank.
TEST_F(DeviceFault, OneWorkingMinuteDuringAFaultAsksForTheEmptying) {
  current_sensor();
  active_fault(5);
  minute({150});
  EXPECT_TRUE(geraetestoerung_status);
  EXPECT_EQ(geraetestoerung_name_html, "Ger&auml;test&ouml;rung");
  EXPECT_EQ(geraetestoerung_wert_html, "nein   ( " + icon() + " 99% - pr&uuml;fe Leerung )");
}

// The failed reading itself is not counted as a fault minute, unlike with the current sensor. It
// starts a lock of five judged minutes, in which a plug that has just lost its reading cannot
// raise a suspicion with a small value.
TEST_F(DeviceFault, AFailedPlugReadingLocksThePlugThresholdAtZeroForFiveMinutes) {
  plugs(1);
  minute(unknown);
  EXPECT_EQ(geraetestoerung_dauer, 0);
  EXPECT_EQ(geraetestoerung_auswertung_sperrzeit, 5);
  EXPECT_TRUE(logged("[Geraetestoerung]: fehlerhafte BLE-Messung erkannt"));
  // 3 W is below the one plug's threshold of 9 W, but only a measured 0 W counts while locked.
  for (int i = 0; i < 5; ++i) {
    minute({3});
    EXPECT_EQ(geraetestoerung_dauer, 0) << "locked minute " << i;
  }
  // The lock is logged with its remaining minutes before it runs down, 5 in the first locked
  // minute and 1 in the last, with the singular for 1. The sixth 3 W reading is judged by the
  // normal threshold again and counts as minute 1.
  for (const char* lock : {"noch 5 Minuten", "noch 4 Minuten", "noch 2 Minuten", "noch 1 Minute"}) {
    EXPECT_TRUE(logged(std::string("[Geraetestoerung]: Sperrzeit nach fehlerhafter BLE-Messung ") + lock)) << lock;
  }
  EXPECT_FALSE(logged("[Geraetestoerung]: Sperrzeit nach fehlerhafter BLE-Messung noch 0 Minuten"));
  minute({3});
  EXPECT_EQ(geraetestoerung_dauer, 1);
}

// Starts with a suspicion of 1, so that a single judged 0 W minute would already confirm a fault.
// In maintenance the first pass drops the suspicion to 0 instead, and the two after it keep it
// there.
TEST_F(DeviceFault, InTankMaintenanceEveryMinuteIsUndecided) {
  current_sensor();
  tankmessung_wartungsmodus = true;
  geraetestoerung_dauer = 1;
  for (int i = 0; i < 3; ++i) {
    minute({0});
    EXPECT_EQ(geraetestoerung_dauer, 0);
  }
  EXPECT_FALSE(geraetestoerung_status);
  EXPECT_TRUE(tank_operations("on_tank_full").empty());
  EXPECT_TRUE(logged("[Geraetestoerung]: Messwert nicht pruefbar und keine Stoerung aktiv -> keine Entscheidung"));
}

// Without a usable reading an active fault is neither confirmed nor ended, but its duration still
// grows, here from 7 to 8. The row shows an error mark in place of the watts, because the 0 W
// given here must not appear as a measurement.
TEST_F(DeviceFault, AnUndecidedMinuteHoldsAFaultAndCountsOn) {
  plugs(1);
  active_fault(7);
  minute(unreachable(0));
  EXPECT_TRUE(geraetestoerung_status);
  EXPECT_EQ(geraetestoerung_dauer, 8);
  // The second line is the time of the on-period's low as a minute of the day: 14:02 is 14 * 60 +
  // 2 = 842. The last two lines are empty because no full-tank reference and no peak are set.
  EXPECT_EQ(root.read("/var/www/html/geraetestoerung.dat"), "8\n842\n\n\n");
  EXPECT_EQ(geraetestoerung_wert_html, "<B>Beh&auml;lter voll?</B> ( Leistungsaufnahme: <font color=\"red\">[Fehler]</font>, " +
                                           icon() + " " + fill() + " )");
  EXPECT_TRUE(logged("[Geraetestoerung]: Messwert nicht pruefbar -> Stoerung wird gehalten, Dauer 8 Minuten"));
}

// 2147483647 is the largest 32-bit `int`, and adding 1 to it would be signed overflow, which is
// undefined in C++. The two minutes go through both ways of counting, a measured fault minute and
// an undecided one that holds the fault.
TEST_F(DeviceFault, ARestoredCountAtTheTopOfItsRangeStaysThere) {
  plugs(1);
  root.write("/var/www/html/geraetestoerung.dat", "2147483647\n0\n\n\n");
  geraetestoerung_dauer = readfile_geraetestoerung().first;
  minute({0});
  minute(unreachable(0));
  EXPECT_EQ(geraetestoerung_dauer, 2147483647);
}

// The low is 9.50 at 14:02. At 9.53 the rise of 0.03 is shown as a suspicion with the time of the
// low, while at 9.52 the rise of 0.02 is not. Power is fine in both minutes, so this is a hint in
// the row and not a fault.
TEST_F(DeviceFault, AWorkingMinuteShowsARiseAboveTheOnPeriodsLow) {
  current_sensor();
  minute({150}, 9.53);
  EXPECT_EQ(geraetestoerung_wert_html,
            "<b>Verdacht!</b> ( " + icon() + " " + fill() +
                ", +0.03 g/m&sup3; <font color=\"red\">&uarr;</font> seit <font color=\"green\">&dArr;</font> 14:02 Uhr )");
  minute({150}, 9.52);
  EXPECT_EQ(geraetestoerung_wert_html, "nein   ( " + icon() + " " + fill() + " )");
  // The frame keeps the on-period's highest water content in its start value.
  minute({150}, 9.9);
  EXPECT_EQ(start_wassergehalt_einschaltperiode, 9.9);
}

// 0 W is what a switched-off device draws, so with the relay off it says nothing about the tank.
// The count stays at 4, no mail goes out, and the row keeps the fault but leaves out the power.
TEST_F(DeviceFault, WhileTheRelayIsOffTheFaultStaysAndNothingCounts) {
  current_sensor();
  active_fault(4);
  relais_status = false;
  minute({0});
  EXPECT_EQ(geraetestoerung_dauer, 4);
  EXPECT_TRUE(geraetestoerung_status);
  EXPECT_EQ(geraetestoerung_name_html, "<B>Ger&auml;test&ouml;rung (!)</B>");
  EXPECT_EQ(geraetestoerung_wert_html, "<B>Beh&auml;lter voll?</B> ( " + icon() + " " + fill() + " )");
  EXPECT_TRUE(mails.empty());
  EXPECT_FALSE(logged("[Geraetestoerung]: Beginn Pruefung"));

  // Without a fault the row shows its default.
  reset();
  minute({0});
  EXPECT_EQ(geraetestoerung_wert_html, "n/v   ( " + icon() + " " + fill() + " )");
}

// A fault carried over from before the switch-on is checked again, but not in the three start-up
// minutes. They still count towards the duration: 50 + 3 start-up minutes + 2 judged ones gives
// the 55 in the high mail.
TEST_F(DeviceFault, ARestoredFaultIsReVerifiedAfterTheSwitchOn) {
  struct Case {
    const char* name;
    std::vector<MinutePower> after_start;  // judged minutes after the 3 start-up minutes
    bool fault;
    std::vector<Mail> mails;
  };
  const Case cases[] = {
      {"two fault minutes confirm it with a high mail", {{2}, {2}}, true, {{55, "high"}}},
      {"two working minutes end it", {{150}, {150}}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    mails.clear();
    current_sensor();
    active_fault(50);
    relais_status = true;
    // The switch-on in the minute before the first pass, as `set_relais` starts it.
    relais_schaltzeit = clock_values().lt_zeitinminuten + 1;
    geraetestoerung_verifikation_aktiv = true;
    // The first of these passes falls on the minute of the switch-on itself, so the remaining time
    // is logged from 3 down to 1. The low 2 W in these minutes must neither confirm the fault nor
    // send a mail.
    for (int i = 0; i < 3; ++i) {
      minute({2});
      EXPECT_TRUE(geraetestoerung_verifikation_aktiv.load());
    }
    EXPECT_TRUE(mails.empty());
    EXPECT_TRUE(logged("[Geraetestoerung]: erneute Verifikation in 3 Minuten möglich"));
    EXPECT_TRUE(logged("[Geraetestoerung]: erneute Verifikation in 1 Minute möglich"));
    for (const MinutePower& p : c.after_start) {
      minute(p);
    }
    EXPECT_EQ(geraetestoerung_status, c.fault);
    EXPECT_FALSE(geraetestoerung_verifikation_aktiv.load());
    EXPECT_FALSE(geraetestoerung_verifikation_bestaetigt.load());
    EXPECT_EQ(mails, c.mails);
  }
}

// Switch times are minutes of the day, so a run across midnight needs the wrap: at 00:01 after a
// switch-on at 23:59 it is 1 - 1439 + 1440 = 2 minutes old, which leaves 1 start-up minute. A
// plain difference would be negative.
TEST_F(DeviceFault, TheReVerificationsStartUpMinutesCountOverMidnight) {
  root.clock().set_local("2026-03-11 00:00:00");
  current_sensor();
  active_fault(50);
  relais_schaltzeit = 1439;
  geraetestoerung_verifikation_aktiv = true;
  minute({2});  // 00:01, minute 2 of the run
  EXPECT_EQ(geraetestoerung_dauer, 51);
  EXPECT_TRUE(logged("[Geraetestoerung]: erneute Verifikation in 1 Minute möglich"));
  minute({2});
  minute({2});
  EXPECT_FALSE(geraetestoerung_verifikation_aktiv.load());
  EXPECT_EQ(mails, (std::vector<Mail>{{53, "high"}}));
}

// High mails go out when the fault is confirmed at minute 2 and then at each full hour of its
// duration.
TEST_F(DeviceFault, TheFaultMailIsHighAtItsConfirmationAndEveryHour) {
  current_sensor();
  for (int i = 0; i < 120; ++i) {
    minute({0});
  }
  std::vector<int> high;
  for (const Mail& m : mails) {
    if (m.priority == "high") {
      high.push_back(m.fault_minutes);
    }
  }
  EXPECT_EQ(high, (std::vector<int>{2, 60, 120}));
  // The normal ones pass the mail spacing of 900 s.
  EXPECT_EQ(mails.size(), 9u);
  // 900 s are 15 minutes, so the first normal mail follows at 2 + 15 = 17. The whole series is 2,
  // 17, 32, 47, 60, 75, 90, 105, 120: the high mail at 60 restarts the spacing, otherwise a normal
  // one would follow at 62 and there would be ten.
  EXPECT_EQ(mails[1], (Mail{17, "normal"}));
}

// No meter is set up, so the power given to `minute` is ignored. The curve raises a fault without
// a suspicion minute before it, which is why the high mail comes at count 1 and not at 2.
TEST_F(DeviceFault, WithoutAPowerMeterTheFirstFaultMinuteMailsHigh) {
  // The humidity curve counts the fault minute itself: a fault found before it is at minute 0.
  active_fault(0);
  minute({0});
  EXPECT_EQ(mails, (std::vector<Mail>{{1, "high"}}));
  // More than the 900 s of mail spacing, so the next minute may send again. It shows that count 2,
  // which is high with a meter, gives a normal mail here.
  root.clock().advance(1000);
  minute({0});
  EXPECT_EQ(testing::last_of(mails), (Mail{2, "normal"}));
}

// The mail explains the fault by its source: the measured power for a meter, or the start, low and
// end of the curve without one. The curve's 14:00 and 14:02 are those set by the constructor,
// which `reset` does not clear.
TEST_F(DeviceFault, TheFaultMailShowsWhatTheFaultWasFoundBy) {
  struct Case {
    const char* name;
    int meter;  // 0 none, 1 current sensor, 2 plugs
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"current sensor", 1,
       {_row("Leistungsmessung um", "14:06 Uhr", cr), _row("Erfasste Leistungsaufnahme (A/D-Sensor)", "7 Watt", cr)}},
      {"plugs", 2,
       {_row("Leistungsmessung um", "14:06 Uhr", cr),
        _row("Erfasste Leistungsaufnahme (Bluetooth-Sensor)", "7 Watt", cr)}},
      {"humidity curve", 0,
       {_row("Beginn der Messung", "14:00 Uhr", cr) + _row("Tiefpunkt der Messung", "14:02 Uhr", cr) +
        _row("Ende der Messung", "14:06 Uhr", cr) + _row("Wassergehalt Tiefpunkt", "9.50 g/m&sup3;", cr) +
        _row("Wassergehalt zum Ende der Messung", "9.60 g/m&sup3;", cr)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    root.clock().set_local("2026-03-10 14:05:00");
    relais_status = true;
    if (c.meter == 1) {
      current_sensor();
    } else if (c.meter == 2) {
      plugs(1);
    }
    // Fault minute 2 with a meter, 1 without: a high mail, whatever came before.
    active_fault(c.meter == 0 ? 0 : 1);
    // 7 W is below both thresholds in use, 10 W for the current sensor and 9 W for one plug. The
    // water content of 9.6 is the end value in the curve's rows.
    minute({7}, 9.6);
    ASSERT_FALSE(mails.empty());
    // The subject is quoted-printable in ISO-8859-1, where E4 is the a umlaut and F6 the o umlaut.
    EXPECT_EQ(last_mail.header("Subject"), "=?iso-8859-1?Q?Ger=E4test=F6rung?=");
    // A mail without parts yields an empty text, so the searches below fail with a message instead
    // of indexing an empty vector.
    const std::string html = last_mail.parts.empty() ? std::string() : last_mail.parts[0].content;
    EXPECT_NE(html.find("<B>WARNUNG: Keller in Haus arbeitet m&ouml;glicherweise nicht</B><br><br>\n"),
              std::string::npos);
    for (const std::string& row : c.rows) {
      EXPECT_NE(html.find(row), std::string::npos) << row;
    }
    EXPECT_NE(html.find(_hr(cr) + _spacer(cr, true) + _row("F&uuml;llstand Wassertank", fill(), cr)),
              std::string::npos);
  }
}

// The four lines are the fault minutes, a minute of the day, and two optional water contents.
// Missing or blank lines take their defaults, but a line that holds something unusable makes the
// whole file count as damaged.
TEST(GeraetestoerungFile, ReadsItsFourLines) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<GeraetestoerungDatei> expected;  // none: damaged
  };
  // The second line ends at 1439, so 1440 is refused. The last three cases are texts a number
  // parser may take for "not finite": nan, inf, and 1e999, which is beyond the range of a
  // `double`.
  const Case cases[] = {
      {"all four lines", "12\n845\n9.87\n10.02\n", GeraetestoerungDatei{12, 845, 9.87, 10.02}},
      {"blanks and CR trimmed, no decimals", " 3 \r\n 0\r\n\n\n", GeraetestoerungDatei{3, 0, {}, {}}},
      {"an empty first line is 0 minutes", "\n600\n", GeraetestoerungDatei{0, 600, {}, {}}},
      {"an empty file", "", GeraetestoerungDatei{}},
      {"only the minutes", "7", GeraetestoerungDatei{7, 0, {}, {}}},
      {"a decimal in line 1", "1.5\n0\n", std::nullopt},
      {"negative minutes", "-2\n0\n", std::nullopt},
      {"a minute past the day", "2\n1440\n", std::nullopt},
      {"text in line 2", "2\nabc\n", std::nullopt},
      {"nan in line 3", "2\n0\nnan\n", std::nullopt},
      {"inf in line 4", "2\n0\n\ninf\n", std::nullopt},
      {"a huge exponent", "2\n0\n1e999\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      const GeraetestoerungDatei d = parse_geraetestoerung(c.text, "/x/geraetestoerung.dat");
      EXPECT_EQ(d, *c.expected);
      // Writing a parsed value and parsing it again must give the same value, so that repeated
      // restarts do not change the stored state.
      EXPECT_EQ(parse_geraetestoerung(geraetestoerung_text(d), "/x/geraetestoerung.dat"), d);
    } else {
      try {
        parse_geraetestoerung(c.text, "/x/geraetestoerung.dat");
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        const std::string what = e.what();
        // The path is passed in only to name the file in the message, followed by the damaged
        // line; the text itself is already in memory.
        EXPECT_NE(what.find("/x/geraetestoerung.dat: Zeile "), std::string::npos) << what;
      }
    }
  }
  EXPECT_EQ(geraetestoerung_text({12, 845, 9.87, 10.02}), "12\n845\n9.87\n10.02\n");
}

class GeraetestoerungRestore : public DeviceFault {
 protected:
  std::string dat = "/var/www/html/geraetestoerung.dat";
  std::string bak = "/var/www/html/geraetestoerung.bak";
};

// Two writes are needed to see the copy: the first creates the main file, the second moves its
// content of 12 minutes to the copy and puts 13 in the main file. After the reset the values can
// come only from the file.
TEST_F(GeraetestoerungRestore, AWrittenFaultComesBackAfterARestart) {
  geraetestoerung_dauer = 12;
  minimaler_wassergehalt_zeitpunkt = 845;
  legacy_tank_full_water_gm3 = 9.87;
  legacy_tank_post_full_peak_gm3 = 10.02;
  writefile_geraetestoerung();
  geraetestoerung_dauer = 13;
  writefile_geraetestoerung();
  EXPECT_EQ(root.read(dat), "13\n845\n9.87\n10.02\n");
  EXPECT_EQ(root.read(bak), "12\n845\n9.87\n10.02\n");
  reset();
  EXPECT_EQ(readfile_geraetestoerung(), (std::pair<int, int>{13, 845}));
  EXPECT_TRUE(geraetestoerung_status);
  EXPECT_TRUE(led_status_has(LED_STATUS_FAULT));
  EXPECT_EQ(legacy_tank_full_water_gm3, 9.87);
  EXPECT_EQ(legacy_tank_post_full_peak_gm3, 10.02);
  EXPECT_TRUE(logged("[Geraetestoerung]: stelle Geraetestoerung wieder her. Dauer: 13 Minuten"));
  EXPECT_TRUE(logged("[Geraetestoerung]: aktiv"));
}

// The presence of a readable file is what restores a fault, not its minutes: an empty first line
// still gives an active fault with 0 minutes. The main file is tried first, then the copy, and if
// neither can be read the controller starts without a fault.
TEST_F(GeraetestoerungRestore, ADamagedFileGivesWayToItsCopyOrToNoFault) {
  struct Case {
    const char* name;
    std::optional<std::string> main;
    std::optional<std::string> copy;
    std::pair<int, int> result;
    bool fault;
  };
  const Case cases[] = {
      {"no file: no fault", std::nullopt, std::nullopt, {0, 0}, false},
      {"an empty first line restores a fault with 0 minutes", "\n600\n\n\n", std::nullopt, {0, 600}, true},
      {"only the copy", std::nullopt, "4\n10\n\n\n", {4, 10}, true},
      {"a damaged main file: the copy", "x\n", "4\n10\n\n\n", {4, 10}, true},
      {"both damaged: no fault", "x\n", "2\nnan\n", {0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::filesystem::remove(root.path(dat));
    std::filesystem::remove(root.path(bak));
    if (c.main) {
      root.write(dat, *c.main);
    }
    if (c.copy) {
      root.write(bak, *c.copy);
    }
    EXPECT_EQ(readfile_geraetestoerung(), c.result);
    EXPECT_EQ(geraetestoerung_status, c.fault);
    EXPECT_EQ(led_status_has(LED_STATUS_FAULT), c.fault);
    // A damaged main file is removed after being logged with its path and line, so that it does
    // not stand in the way of the copy on the next start.
    if (c.main && c.main->starts_with("x")) {
      EXPECT_FALSE(root.exists(dat));
      const std::string errors = root.read("/var/www/html/damvex_err.log");
      EXPECT_NE(errors.find(root.path(dat) + ": Zeile 1"), std::string::npos) << errors;
    }
  }
}

// The file is written at every minute of a fault: a failure is told once, not at every minute,
// and the last whole file stays.
TEST_F(GeraetestoerungRestore, AFileThatCannotBeWrittenLeavesTheStateInMemory) {
  struct Case {
    const char* name;
    std::function<void(bool)> failing;
    const char* told;
  };
  const std::vector<Case> cases = {
      {"the copy's rename is refused", [&](bool on) { root.fs().fail_rename_to(root.path(bak), on ? EIO : 0); },
       "umbenannt"},
      {"a full card", [&](bool on) { root.fs().set_no_space(on); }, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    relais_status = true;
    // Without an old copy, the check of `bak` at the end shows that the main file written above
    // became the copy.
    std::filesystem::remove(root.path(bak));
    current_sensor();
    root.write(dat, "1\n0\n\n\n");
    c.failing(true);
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i) {
      // The count starts at 0, because the file is not read here. The fault is confirmed at the
      // second minute, so several of these passes try to write the file and are refused, while the
      // count in memory still reaches 5.
      minute({0});
    }
    const std::string journal = ::testing::internal::GetCapturedStdout();
    c.failing(false);
    EXPECT_TRUE(geraetestoerung_status);
    EXPECT_EQ(geraetestoerung_dauer, 5);
    EXPECT_EQ(root.read(dat), "1\n0\n\n\n");
    // A temporary file left behind by a refused write must not remain, and the main file keeps its
    // old content.
    EXPECT_FALSE(root.exists(dat + ".tmp"));
    std::size_t told = 0;
    for (const std::string& line : split_lines(journal)) {
      // Adds 1 for a line that meets all three conditions: critical, about this file, and with the
      // reason of this case. Other messages caused by the same failure are not counted.
      told += line.find("[CRITICAL]") != std::string::npos && line.find("geraetestoerung.dat") != std::string::npos &&
              line.find(c.told) != std::string::npos;
    }
    EXPECT_EQ(told, 1U) << journal;
    // The next minute with space writes it whole.
    minute({0});
    EXPECT_EQ(root.read(dat).substr(0, 2), "6\n");
    // The copy holds the content from before the failures, so the first successful write moved the
    // old main file aside as usual.
    EXPECT_EQ(root.read(bak), "1\n0\n\n\n");
  }
}

}  // namespace
}  // namespace damvex
