/*
 * Runs the polls and status checks of both plug groups, Standard and dew point, against fake plugs
 * and compares the shared values, the logs and what the plugs themselves recorded. Some tests call
 * a single poll or check directly, others start the whole thread body in the background and let
 * event time pass. A poll reads the power of a group's plugs into the shared value and the
 * history; a check compares each plug's relay with the state its group should have and corrects
 * it. The globals are shared by the tests, so the fixture sets its starting values before each
 * one, and a test that starts the thread has to see it end.
 */
#include "plugs/ble_power_polling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/climate/climate_alarms.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/process/threads.hpp"
#include "network/radio_lock.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_switching.hpp"
#include "plugs/sem6000_fixture.hpp"
#include "tank/tank_services.hpp"

namespace damvex {
namespace {

using testing::plug_pin;

constexpr const char* plug_a = "C1:00:00:00:00:0A";
constexpr const char* plug_b = "C1:00:00:00:00:0B";
constexpr const char* plug_c = "C1:00:00:00:00:0C";
constexpr const char* scan_reason = "WLAN Umgebungsscan Cache/Fallback";

// The supervision against fake plugs behind the real BLE loop and `radio`, in event time.
class PlugSupervision : public testing::Sem6000Test {
 protected:
  PlugSupervision() {
    // AClosedGateEndsTheThread sets this gate and does not clear it itself; with it set, the
    // thread body ends at once.
    ble_normal_operations_blocked.clear();
    unset_letzte_mail_gesendet();
    mail_device();
    // The real loop on the shared stop event: setting `ble_stop_event` reaches the thread body and
    // the BLE jobs alike.
    ble_loop.set(std::make_shared<BleLoop>(ble_stop_event));
    relais_status = false;
    taupunkt_alarm = false;
    tankmessung_wartungsmodus = false;
    // As the start-up leaves them when every plug answered.
    ble_communication_status = true;
    ble_tp_communication_status = true;
  }

  static BleDeviceInfo record(const std::string& address) {
    BleDeviceInfo r;
    r.address = address;
    r.name = "Voltcraft";
    r.pin = plug_pin;
    return r;
  }
  static std::vector<BleDeviceInfo> records(const std::vector<std::string>& addresses) {
    std::vector<BleDeviceInfo> out;
    for (const std::string& a : addresses) {
      out.push_back(record(a));
    }
    return out;
  }
  // A plug that is on and draws `watts`, or that is not heard at all.
  FakeSem6000& on_plug(const std::string& address, unsigned watts) {
    // The model counts in milliwatts, so 400 W are stored as 400000. `watts` is captured by value
    // because the lambda must not depend on this call's arguments.
    return add_plug(address, [watts](FakeSem6000::Model& m) {
      m.relay = true;
      m.milliwatt = watts * 1000;
    });
  }
  FakeSem6000& silent_plug(const std::string& address) {
    return add_plug(address, [](FakeSem6000::Model& m) { m.advertising = false; });
  }
  // Replaces the group's whole list. The detect flag goes up even for an empty list, so a test can
  // empty a group without making it look undetected.
  void standard_plugs(const std::vector<std::string>& addresses) {
    liste_sem6000_devices.set(records(addresses));
    ble_sensor_detect = true;
  }
  void tp_plugs(const std::vector<std::string>& addresses) {
    liste_sem6000_tp_devices.set(records(addresses));
    ble_sensor_tp_detect = true;
  }
  FakeSem6000& plug(const std::string& address) { return *root.ble().plug(address); }

  std::unique_ptr<Background> start_thread_body() {
    return in_background("ble_leistung_status_thread", [] {
      // The heartbeat test looks the thread up under exactly this name.
      set_current_thread_name("ble_leistung_status_thread");
      ble_leistung_status_thread();
    });
  }
  // Ends the thread as the stop sequence's run flag and stop event do.
  void end_thread(Background& thread) {
    // The flag falls before the event is set, so a body woken by the event already finds that it
    // should end. The running flag is read only after `finish`, when the body has returned.
    ausfuehrung_hauptprogramm = false;
    ble_stop_event.set();
    finish(thread);
    EXPECT_FALSE(ble_leistung_status_thread_running.load());
  }
  // A stand-in for the WLAN scan: holds `radio` for `hold_s` from now on.
  std::unique_ptr<Background> scan_holding_radio(double hold_s) {
    auto scan = in_background("wlan_scan_thread", [hold_s] {
      ASSERT_TRUE(radio.acquire(scan_reason, 60.0, &wlan_scan_stop_event()));
      platform().clock.sleep(hold_s);
      radio.release(scan_reason);
    });
    // Gives the background thread its turn, so that it holds `radio` before the caller goes on to
    // poll.
    sleep(0.01);
    return scan;
  }
  static Event& wlan_scan_stop_event() {
    static Event e;
    return e;
  }
  // With an empty label the line reads, for plug A, "Verbindung zu Bluetooth Geraet
  // C1:00:00:00:00:0A verloren".
  std::string bootlog_line(std::string_view address, std::string_view how, std::string_view label = "") const {
    return "Verbindung zu Bluetooth " + std::string(label) + "Geraet " + std::string(address) + " " + std::string(how);
  }
  // Whether `lines` stand in the verbose log in this order, each behind whatever tags.
  ::testing::AssertionResult logged_in_order(const std::vector<std::string>& lines) const {
    std::vector<std::string> rests;
    for (const std::string& line : lines) {
      rests.push_back(rest_of(line));
    }
    return in_order(verbose(), rests);
  }
  static bool shows(const std::string& log, std::string_view line) { return log.find(rest_of(line)) != std::string::npos; }
  // Asks `done` before each sleep and once more after the limit, so a condition met during the
  // last step still counts. `done` may run many times, up to 1200 for 120 s in steps of 0.1 s, and
  // the heartbeat test uses it to take a sample at each step.
  template <class F>
  bool sleep_until(F done, double limit = 1200.0, double step = 0.5) {
    for (double waited = 0.0; waited < limit; waited += step) {
      if (done()) {
        return true;
      }
      sleep(step);
    }
    return done();
  }
};

TEST_F(PlugSupervision, WithoutPlugsItOnlySaysSoEvery15Seconds) {
  auto thread = start_thread_body();
  sleep(61.0);
  EXPECT_TRUE(ble_leistung_status_thread_running.load());
  const double asked = now();
  end_thread(*thread);
  // A thread that slept out its 15 s pause would fail here: the stop event has to break the wait.
  EXPECT_LE(now() - asked, 0.1) << "the thread did not end promptly";
  // The line comes at 0, 15, 30, 45 and 60 s, which is 5 times in 61 s.
  EXPECT_EQ(count_logged("[ble_leistung_status_thread]: keine Bluetooth Sensoren konfiguriert"), 5) << verbose();
  EXPECT_EQ(radio.stats().attempts, 0);
  EXPECT_TRUE(logged("[ble_leistung_status_thread]: beendet"));
}

TEST_F(PlugSupervision, WithTheRelayOffOnlyTheStatusCheckRunsAndItComesAt900Seconds) {
  on_plug(plug_a, 300);
  standard_plugs({plug_a});
  const double start = now();
  auto thread = start_thread_body();
  // One second short of the first check. The fixture leaves `relais_status` off, so no poll may
  // touch the plug either, although it is on.
  sleep(899.0);
  EXPECT_EQ(plug(plug_a).records().connect_attempts, 0) << "a plug was touched before the first check";
  EXPECT_FALSE(logged("_poll_standard_devices"));
  ASSERT_TRUE(sleep_until([&] { return logged("[Status BLE Messgeraet]: Pruefung abgeschlossen"); }, 120.0));
  // The plug started on while the relay is off, so the check has something to correct.
  EXPECT_FALSE(plug(plug_a).model().relay);
  EXPECT_TRUE(logged("[Status BLE Messgeraet]: pruefe [C1:00:00:00:00:0A] - Korrektur erfolgreich, Geraet AUS"));
  EXPECT_EQ(standard_ble_switch_snapshot().state, "off");
  EXPECT_LT(now() - start, 960.0);
  end_thread(*thread);
}

TEST_F(PlugSupervision, APollSumsThePlugsThatAnswered) {
  struct Case {
    const char* name;
    std::vector<std::string> plugs;
    int watts;
    bool status;
  };
  on_plug(plug_a, 400);
  silent_plug(plug_b);
  silent_plug(plug_c);
  // A silent plug adds nothing to the sum and does not spoil it: 400 W and silence give 400 with
  // the status true. Only when no plug answers does the value become -1 and the status false.
  const std::vector<Case> cases = {
      {"one at 400 W, one silent", {plug_a, plug_b}, 400, true},
      {"all silent", {plug_b, plug_c}, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standard_plugs(c.plugs);
    // Without this the 400 W of the first case could still lie within the 300 s window and be
    // found in the second.
    ble_power_hist_clear("std");
    _poll_standard_devices();
    EXPECT_EQ(messung_leistungsaufnahme_ble.load(), c.watts);
    EXPECT_EQ(ble_communication_status.load(), c.status);
    EXPECT_EQ(ble_power_recent_valid_with_age("std", 300).watt, c.watts);
    EXPECT_TRUE(logged("[_poll_standard_devices]: messung_leistungsaufnahme_ble = " + std::to_string(c.watts) + " W"));
  }
  EXPECT_TRUE(logged("BLE Device C1:00:00:00:00:0A: Leistungsmessung 400W [True]")) << verbose();
  EXPECT_TRUE(logged("BLE Device C1:00:00:00:00:0B: Leistungsmessung 0W [False]"));
  // A Standard poll leaves the dew-point value and history untouched.
  EXPECT_EQ(messung_leistungsaufnahme_tp_ble.load(), -1);
  EXPECT_EQ(ble_power_recent_valid_with_age("tp", 3000).watt, -1);
}

TEST_F(PlugSupervision, ALostPlugIsNotedAfter300SecondsAndItsReturnOnce) {
  FakeSem6000& a = silent_plug(plug_a);
  standard_plugs({plug_a});
  std::optional<double> first_failure;
  // Polls every 15 s until the loss is in the boot log; the time limit in the loop keeps a missing
  // entry from running on forever.
  while (!holds(bootlog(), bootlog_line(plug_a, "verloren"))) {
    ASSERT_LT(now(), 2000.0);
    _poll_standard_devices();
    // `value_or` keeps the time of the first failed poll, and the 300 s are measured from there.
    first_failure = first_failure.value_or(now());
    if (!holds(bootlog(), bootlog_line(plug_a, "verloren"))) {
      EXPECT_LT(now() - *first_failure, 300.0);
    }
    sleep(15.0);
  }
  EXPECT_GE(now() - *first_failure, 300.0);
  // One more failed poll after the loss and two good ones after the return: each event must still
  // be noted just once.
  _poll_standard_devices();
  a.change([](FakeSem6000::Model& m) { m.advertising = true; });
  _poll_standard_devices();
  _poll_standard_devices();
  EXPECT_EQ(count_of(bootlog(), bootlog_line(plug_a, "verloren")), 1) << bootlog();
  EXPECT_EQ(count_of(bootlog(), bootlog_line(plug_a, "hergestellt")), 1) << bootlog();
  EXPECT_LT(bootlog().find("verloren"), bootlog().find("hergestellt"));
}

TEST_F(PlugSupervision, AWlanScanHoldingTheRadioMakesThePollAndTheCheckGiveWay) {
  on_plug(plug_a, 200);
  silent_plug(plug_b);
  // A first check of a silent plug brings the error counter to 1. The skipped check further down
  // has to leave it there, neither raising it as for a failure nor resetting it as for a success.
  standard_plugs({plug_b});
  _check_status_standard();
  ASSERT_EQ(ble_status_error_count_standard(), 1);
  standard_plugs({plug_a});

  // The scan holds `radio` for 200 s, far beyond the poll's 27 s, so that the check after it meets
  // a busy radio too.
  auto scan = scan_holding_radio(200.0);
  const double start = now();
  _poll_standard_devices();
  // Three waits of 8 s, with the backoffs of 1 s and 2 s between them.
  EXPECT_NEAR(now() - start, 27.0, 0.5);
  EXPECT_TRUE(logged("BLE Device C1:00:00:00:00:0A: 3x skip wegen Funk-Lock -> Abbruch"));
  EXPECT_TRUE(logged("[Leistungswerte BLE-Sensoren]: 3 Abfrage(n) wegen Funk-Lock geskippt"));
  EXPECT_EQ(messung_leistungsaufnahme_ble.load(), -1);

  _check_status_standard();
  EXPECT_TRUE(logged("[Status BLE Messgeraet]: Funk belegt (WLAN) – skip [C1:00:00:00:00:0A]"));
  EXPECT_TRUE(logged("[Status BLE Messgeraet]: 1 Device(s) wegen Funk-Lock uebersprungen"));
  EXPECT_EQ(ble_status_error_count_standard(), 1);
  // The radio comes before the plug: without the lock no connection is even tried.
  EXPECT_EQ(plug(plug_a).records().connect_attempts, 0);
  finish(*scan);
}

TEST_F(PlugSupervision, TheStatusCheckPutsAPlugIntoTheStateItShouldHave) {
  struct Case {
    const char* name;
    bool relay;
    bool maintenance;
    bool plug_on;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"maintenance mode wins over the relay", true, true, true, "Korrektur erfolgreich, Geraet AUS"},
      {"off while wanted on", true, false, false, "Korrektur erfolgreich, Geraet EIN"},
      {"as it should be", true, false, true, "ok"},
  };
  on_plug(plug_a, 150);
  standard_plugs({plug_a});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relais_status = c.relay;
    tankmessung_wartungsmodus = c.maintenance;
    plug(plug_a).change([&](FakeSem6000::Model& m) { m.relay = c.plug_on; });
    // The log keeps the lines of earlier cases, so only what is written from here on may prove
    // this one.
    const std::size_t before = verbose().size();
    _check_status_standard();
    // The state wanted is the relay's, unless maintenance mode is on: in the first case true &&
    // !true gives off, though the relay is on and the plug was on.
    EXPECT_EQ(plug(plug_a).model().relay, c.relay && !c.maintenance);
    EXPECT_TRUE(shows(verbose_since(before), "[Status BLE Messgeraet]: pruefe [C1:00:00:00:00:0A] - " + c.line))
        << verbose_since(before);
    EXPECT_EQ(ble_status_error_count_standard(), 0);
  }
  // The switch-on went through "pending" to "confirmed"; its power counts after the next poll.
  EXPECT_TRUE(logged_in_order({"[Standard BLE Schaltung]: Einschalten angefordert",
                               "[Standard BLE Schaltung]: Aktion=on, Ergebnis=bestaetigt",
                               "[Status BLE Messgeraet]: pruefe [C1:00:00:00:00:0A] - Korrektur erfolgreich, Geraet EIN"}));
  EXPECT_EQ(standard_ble_switch_snapshot().state, "confirmed");
  EXPECT_FALSE(standard_ble_power_is_checkable());
  // Puts the next sample clearly after the confirmation, so that it counts as power measured in
  // the new state.
  sleep(1.0);
  _poll_standard_devices();
  EXPECT_TRUE(standard_ble_power_is_checkable());
  EXPECT_EQ(messung_leistungsaufnahme_ble.load(), 150);
}

TEST_F(PlugSupervision, OneFailingPlugBesideAGoodOneNeverLetsTheCounterClimb) {
  silent_plug(plug_a);
  on_plug(plug_b, 100);
  standard_plugs({plug_a, plug_b});
  relais_status = true;
  // In each check the silent plug raises the counter to 1, and it is back at 0 when the check
  // returns. Four checks therefore log a 1 four times and no 2, which a counter carried over would
  // produce.
  for (int check = 0; check < 4; ++check) {
    _check_status_standard();
    EXPECT_EQ(ble_status_error_count_standard(), 0);
  }
  EXPECT_EQ(count_logged("Bluetooth Fehlerzähler (Standard Devices): 1"), 4) << verbose();
  EXPECT_FALSE(logged("Bluetooth Fehlerzähler (Standard Devices): 2"));
  EXPECT_EQ(count_logged("[Status BLE Messgeraet]: pruefe [C1:00:00:00:00:0A] - Fehler"), 4);
  EXPECT_EQ(count_logged("[Status BLE Messgeraet]: pruefe [C1:00:00:00:00:0B] - ok"), 4);
}

TEST_F(PlugSupervision, TheDewPointGroupKeepsToItsOwnListsAndTexts) {
  on_plug(plug_a, 400);
  on_plug(plug_c, 55);
  standard_plugs({plug_a});
  tp_plugs({plug_c});
  taupunkt_alarm = true;
  // Seeds the Standard history, so that the end of the test can show that forgetting the dew-point
  // power leaves these 400 W in place.
  ble_power_hist_add("std", 400);
  _poll_tp_devices();
  EXPECT_EQ(messung_leistungsaufnahme_tp_ble.load(), 55);
  EXPECT_TRUE(ble_tp_communication_status.load());
  EXPECT_EQ(ble_power_recent_valid_with_age("tp", 300).watt, 55);
  EXPECT_NE(radio.last_info().find("BLE TP energymeter C1:00:00:00:00:0C"), std::string::npos) << radio.last_info();
  EXPECT_TRUE(logged_in_order({"[Leistungswerte TP BLE-Sensoren]: beginne Abfrage",
                                   "BLE TP Device C1:00:00:00:00:0C: Leistungsmessung 55W [True]",
                                   "[Leistungswerte TP BLE-Sensoren]: Abfrage beendet",
                                   "[_poll_tp_devices]: messung_leistungsaufnahme_tp_ble = 55 W"}));
  // Plug A is on and configured but belongs to the Standard group, so the dew-point poll must not
  // connect to it.
  EXPECT_EQ(plug(plug_a).records().connect_attempts, 0);

  // The alarm is over: the check switches the dew-point plug off and forgets its power.
  taupunkt_alarm = false;
  _check_status_tp();
  EXPECT_FALSE(plug(plug_c).model().relay);
  EXPECT_NE(radio.last_info().find("BLE TP OFF C1:00:00:00:00:0C"), std::string::npos) << radio.last_info();
  EXPECT_TRUE(logged("[Status TP BLE Messgeraet]: pruefe [C1:00:00:00:00:0C] - Korrektur erfolgreich, Geraet AUS"));
  EXPECT_TRUE(logged("[Status TP BLE Messgeraet]: Pruefung abgeschlossen"));
  EXPECT_EQ(ble_power_recent_valid_with_age("tp", 300).watt, -1);
  EXPECT_EQ(ble_power_recent_valid_with_age("std", 300).watt, 400);

  // A dew-point plug that cannot be read counts in its own counter, with its own texts.
  plug(plug_c).change([](FakeSem6000::Model& m) { m.advertising = false; });
  _check_status_tp();
  EXPECT_EQ(ble_status_error_count_tp(), 1);
  EXPECT_EQ(ble_status_error_count_standard(), 0);
  EXPECT_TRUE(logged("[Status BLE Messgeraet (TP)]: pruefe [C1:00:00:00:00:0C] - Fehler"));
  EXPECT_TRUE(logged("Bluetooth Fehlerzähler (TP Devices): 1"));
  EXPECT_TRUE(logged("[Status BLE Messgeraet (TP)]: BLE Recovery möglicherweise unnötig/nicht zielführend, da das "
                     "Standard Geraet normal arbeitet"));
}

// A plug set moves plug B to the other group while a group's check is under way with its old
// list: B keeps the state its new group gave it, and the old group's check leaves it alone.
TEST_F(PlugSupervision, APlugMovedToTheOtherGroupDuringACheckKeepsItsNewGroupsState) {
  struct Case {
    const char* name;
    bool standard_check;  // the Standard group's check, else the dew-point group's
    bool relay;
    bool alarm;
  };
  // In both cases the old group wants its plugs off and the new one wants them on. A check that
  // went by its old list would switch B off, which the relay shows at the end.
  const std::vector<Case> cases = {
      {"to the dew-point group during an alarm, relay off", true, false, true},
      {"to the Standard group with the relay on, no alarm", false, true, false},
  };
  FakeSem6000& a = on_plug(plug_a, 100);
  on_plug(plug_b, 200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relais_status = c.relay;
    taupunkt_alarm = c.alarm;
    // A answers late, so that the list changes while the check waits for it.
    a.change([](FakeSem6000::Model& m) {
      m.relay = true;
      m.connect_delay_s = 20.0;
    });
    plug(plug_b).change([](FakeSem6000::Model& m) { m.relay = true; });
    if (c.standard_check) {
      standard_plugs({plug_a, plug_b});
      tp_plugs({});
    } else {
      tp_plugs({plug_a, plug_b});
      standard_plugs({});
    }
    // The plug's records run on through both cases, so only an attempt beyond this count belongs
    // to the check started below.
    const int attempts = a.records().connect_attempts;
    const std::size_t before = verbose().size();
    auto check = in_background("ble_leistung_status_thread", [&c] {
      c.standard_check ? _check_status_standard() : _check_status_tp();
    });
    // A's connection attempt shows that the check is under way with its old list. Looking every
    // 0.1 s leaves most of A's 20 s delay for moving B.
    ASSERT_TRUE(sleep_until([&] { return a.records().connect_attempts > attempts; }, 120.0, 0.1));
    if (c.standard_check) {
      standard_plugs({plug_a});
      tp_plugs({plug_b});
    } else {
      tp_plugs({plug_a});
      standard_plugs({plug_b});
    }
    finish(*check);
    EXPECT_TRUE(plug(plug_b).model().relay);
    EXPECT_TRUE(shows(verbose_since(before), "pruefe [C1:00:00:00:00:0B] - nicht mehr in dieser Gruppe, keine Korrektur"))
        << verbose_since(before);
  }
}

// The stop sequence begins while the check switches a plug on: the stop's switch-off stays the
// last word, and the check ends without counting.
TEST_F(PlugSupervision, AStopDuringACorrectionIsNotUndone) {
  FakeSem6000& a = add_plug(plug_a);
  standard_plugs({plug_a});
  relais_status = true;
  // The plug ignores the first switching command, so the correction would normally go on to
  // another of its three tries.
  a.change([](FakeSem6000::Model& m) { m.switching = FakeSem6000::Switching::ignore; });
  auto check = in_background("ble_leistung_status_thread", [] { _check_status_standard(); });
  ASSERT_TRUE(sleep_until([&] { return logged("schalte on fuer C1:00:00:00:00:0A (Versuch 1/3)"); }, 120.0, 0.1))
      << verbose();
  ASSERT_TRUE(sleep_until([&] { return a.records().disconnects >= 2; }, 120.0, 0.1));
  // From here the plug obeys again, so a late second try would really switch it on and show in the
  // relay below. The slower connection stretches the time in which stop and correction could meet.
  a.change([](FakeSem6000::Model& m) {
    m.switching = FakeSem6000::Switching::obey;
    m.connect_delay_s = 6.0;
  });
  // The stop sequence runs on the test's own thread while the check is still busy in the
  // background; the results are compared only once both have ended.
  const ShutdownResult r = geraete_und_threads_sicher_beenden();
  finish(*check);
  EXPECT_TRUE(r.standard_off) << to_string(r);
  EXPECT_FALSE(a.model().relay);
  EXPECT_FALSE(logged("(Versuch 2/3)")) << verbose();
  EXPECT_FALSE(logged("Korrektur EIN fehlgeschlagen"));
  EXPECT_FALSE(logged("[Status BLE Messgeraet]: Pruefung abgeschlossen")) << verbose();
  EXPECT_EQ(ble_status_error_count_standard(), 0);
}

TEST_F(PlugSupervision, AClosedGateEndsTheThread) {
  on_plug(plug_a, 100);
  standard_plugs({plug_a});
  relais_status = true;
  ble_normal_operations_blocked.set();
  auto thread = start_thread_body();
  // Neither the run flag nor the stop event is touched, so the closed gate alone has to end the
  // body.
  finish(*thread);
  EXPECT_FALSE(ble_leistung_status_thread_running.load());
  EXPECT_TRUE(logged_in_order({"[ble_leistung_status_thread]: gestartet", "[ble_leistung_status_thread]: beendet"}));
  EXPECT_EQ(plug(plug_a).records().connect_attempts, 0);
}

// Three plugs that never answer make one pass of minutes, kicked only at its ends it would age the
// thread's heartbeat by all of it; it stays fresh throughout.
TEST_F(PlugSupervision, APassOverUnreachablePlugsKeepsTheHeartbeatFresh) {
  for (const char* address : {plug_a, plug_b, plug_c}) {
    // These plugs differ from `silent_plug`: their advertising stays as it is and only the
    // measurement gets no answer.
    add_plug(address, [](FakeSem6000::Model& m) {
      m.relay = true;
      m.measure = FakeSem6000::Measure::silent;
    });
  }
  standard_plugs({plug_a, plug_b, plug_c});
  relais_status = true;
  const double start = now();
  auto thread = start_thread_body();
  double oldest = 0.0;
  // The condition also samples the heartbeat every 0.5 s and keeps its greatest age. An entry
  // whose time is still 0 has had no beat and is passed over, since its age would be meaningless.
  const bool done = sleep_until([&] {
    const HeartbeatTable t = heartbeat_snapshot();
    if (const auto it = t.find("ble_leistung_status_thread"); it != t.end() && it->second.ts > 0.0) {
      oldest = std::max(oldest, now() - it->second.ts);
    }
    return logged("[_poll_standard_devices]: messung_leistungsaufnahme_ble = -1 W");
  });
  ASSERT_TRUE(done);
  // Guards the test itself: a short pass would keep the age under 30 s even if the heartbeat were
  // kicked only at its ends.
  EXPECT_GT(now() - start, 100.0) << "the pass was not long";
  EXPECT_LE(oldest, 30.0);
  end_thread(*thread);
}

TEST_F(PlugSupervision, TheRadioReportComesOnceIn650Seconds) {
  on_plug(plug_a, 100);
  standard_plugs({plug_a});
  relais_status = true;
  auto thread = start_thread_body();
  // The 650 s start at the first measurement and not at the thread's start, so the first poll's
  // own duration does not eat into them.
  ASSERT_TRUE(sleep_until([&] { return logged("BLE Device C1:00:00:00:00:0A: Leistungsmessung"); }, 60.0, 0.1));
  sleep(650.0);
  EXPECT_EQ(count_logged("[RadioLock] stats:"), 1) << verbose();
  // At least 30 polls in a little over 650 s mean one about every 22 s or faster, so the report
  // does not hold up the polling.
  EXPECT_GE(count_logged("[_poll_standard_devices]: messung_leistungsaufnahme_ble = 100 W"), 30);
  end_thread(*thread);
}

// Polls and checks, a WLAN scan and a reader of the values at once (for the thread sanitizer).
TEST_F(PlugSupervision, PollsAScanAndAReaderTogether) {
  on_plug(plug_a, 400);
  on_plug(plug_c, 55);
  standard_plugs({plug_a});
  tp_plugs({plug_c});
  relais_status = true;
  taupunkt_alarm = true;
  auto thread = start_thread_body();
  std::atomic<bool> stop{false};
  // Holds `radio` for 3 s and leaves it free for 7 s, so polls and checks meet it both busy and
  // free. `stop` is atomic because two threads use it.
  auto scan = in_background("wlan_scan_thread", [&] {
    while (!stop) {
      if (radio.acquire(scan_reason, 60.0, &wlan_scan_stop_event())) {
        platform().clock.sleep(3.0);
        radio.release(scan_reason);
      }
      platform().clock.sleep(7.0);
    }
  });
  // The values read are thrown away; what matters is the access beside the writing thread. 400
  // steps of 2.5 s make 1000 s, past the 900 s at which the first checks come, so the lines
  // expected at the end can appear.
  for (int i = 0; i < 400; ++i) {
    (void)messung_leistungsaufnahme_ble.load();
    (void)messung_leistungsaufnahme_tp_ble.load();
    (void)ble_communication_status.load();
    (void)standard_ble_power_is_checkable();
    (void)ble_power_recent_valid_with_age("tp", 300);
    (void)ble_status_error_count_standard();
    sleep(2.5);
  }
  // The scan thread refers to `stop` on this stack, so it has to be finished before the test
  // returns.
  stop = true;
  finish(*scan);
  end_thread(*thread);
  EXPECT_TRUE(logged("[Status BLE Messgeraet]: Pruefung abgeschlossen"));
  EXPECT_TRUE(logged("[Status TP BLE Messgeraet]: Pruefung abgeschlossen"));
  EXPECT_GE(count_logged("[_poll_tp_devices]: messung_leistungsaufnahme_tp_ble = 55 W"), 10);
}

}  // namespace
}  // namespace damvex
