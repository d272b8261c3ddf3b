#include "plugs/ble_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/process/threads.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/plug_stop.hpp"
#include "plugs/plug_switching.hpp"
#include "plugs/sem6000_fixture.hpp"

namespace damvex {
namespace {

using testing::plug_pin;

constexpr const char* worker_plug_a = "C1:00:00:00:00:0A";
constexpr const char* worker_plug_b = "C1:00:00:00:00:0B";
constexpr const char* worker_plug_c = "C1:00:00:00:00:0C";

// The worker and the group switch against fake plugs behind the real BLE loop, in event time.
class PlugWorker : public testing::Sem6000Test {
 protected:
  PlugWorker() {
    ble_normal_operations_blocked.clear();
    unset_letzte_mail_gesendet();
    mail_device();
    ble_loop.set(std::make_shared<BleLoop>(ble_stop_event));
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
  // Standard plugs at `addresses`, configured as the start-up leaves them.
  void standard_plugs(const std::vector<std::string>& addresses) {
    for (const std::string& a : addresses) {
      if (root.ble().plug(a) == nullptr) {
        add_plug(a);
      }
    }
    liste_sem6000_devices.set(records(addresses));
    ble_sensor_detect = true;
  }
  bool relay(const std::string& address) { return root.ble().plug(address)->model().relay; }

  // The worker on a thread of its own, named as the thread table names it.
  std::unique_ptr<Background> start_worker() {
    return in_background("ble_worker_thread", [] {
      set_current_thread_name("ble_worker_thread");
      ble_worker_thread();
    });
  }
  // Ends the worker through the empty item and waits for it.
  void end_worker(Background& worker) {
    ble_command_queue.put(std::nullopt);
    finish(worker);
  }
  // Whether `lines` stand in the verbose log in this order, each behind whatever tags.
  ::testing::AssertionResult logged_in_order(const std::vector<std::string>& lines) const {
    std::vector<std::string> rests;
    for (const std::string& line : lines) {
      rests.push_back(rest_of(line));
    }
    return in_order(verbose(), rests);
  }
  // Sleeps in event time until `done` holds, at most `limit` seconds.
  template <class F>
  bool sleep_until(F done, double limit = 600.0, double step = 0.1) {
    for (double waited = 0.0; waited < limit; waited += step) {
      if (done()) {
        return true;
      }
      sleep(step);
    }
    return done();
  }
};

TEST_F(PlugWorker, OrdersAreCarriedOutInTurnHalfASecondApart) {
  standard_plugs({worker_plug_a});
  relais_status = true;  // the relay asks for the dehumidifier, as when it queues its order
  ble_command_queue.put(BleCommandItem{"Standard", "on", "Relais Status - Entfeuchter einschalten"});
  ble_command_queue.put(BleCommandItem{"Heizung", "on", "eins"});
  ble_command_queue.put(BleCommandItem{"Heizung", "off", "zwei"});
  ble_command_queue.put(BleCommandItem{"TP", "on", "drei"});
  auto worker = start_worker();
  ASSERT_TRUE(sleep_until([&] { return ble_command_queue.size() == 2; }, 60.0, 0.01));
  const double second_taken = now();
  // The next item waits its half second behind the unknown one.
  sleep(0.49);
  EXPECT_EQ(ble_command_queue.size(), 2U);
  sleep(0.02);
  EXPECT_EQ(ble_command_queue.size(), 1U) << "taken " << now() - second_taken << " s after the one before";
  end_worker(*worker);

  EXPECT_TRUE(relay(worker_plug_a));
  EXPECT_EQ(standard_ble_switch_snapshot().state, "confirmed");
  EXPECT_TRUE(logged_in_order({
                                      "[ble_worker_thread]: gestartet",
                                      "[ble_worker_thread]: Verarbeite {Standard} -> 'on' wegen ['Relais Status - "
                                      "Entfeuchter einschalten'] (Warteschlange: 3)",
                                      "[Standard BLE ON]: C1:00:00:00:00:0A erfolgreich geschaltet und verifiziert "
                                      "(status=0)",
                                      "[Standard BLE Schaltung]: Aktion=on, Ergebnis=bestaetigt",
                                      "[ble_worker_thread]: Fehler - Unbekannter Typ \"Heizung\"",
                                      "[ble_worker_thread]: Fehler - Unbekannter Typ \"Heizung\"",
                                      "[ble_worker_thread]: Verarbeite {TP} -> 'on' wegen ['drei'] (Warteschlange: 1)",
                                      "[ble_worker_thread]: Stop-Signal empfangen",
                                      "[ble_worker_thread]: beendet",
                                  }));
  EXPECT_FALSE(ble_worker_thread_running.load());
}

TEST_F(PlugWorker, WhatTheWorkerLeavesAlone) {
  struct Case {
    const char* name;
    bool gate_closed;
    std::vector<BleQueueEntry> items;
    std::vector<std::string> lines;
    std::size_t left_queued;
  };
  const BleCommandItem on{"Standard", "on", "Relais Status - Entfeuchter einschalten"};
  const std::vector<Case> cases = {
      {"closed gate", true, {on, std::nullopt},
       {"[ble_worker_thread]: Stop aktiv -> verwerfe Item: (Standard, on, Relais Status - Entfeuchter einschalten)"}, 0},
      {"empty item first", false, {std::nullopt, on, on}, {"[ble_worker_thread]: Stop-Signal empfangen"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standard_plugs({worker_plug_a});
    if (c.gate_closed) {
      ble_normal_operations_blocked.set();
    } else {
      ble_normal_operations_blocked.clear();
    }
    for (const BleQueueEntry& item : c.items) {
      ble_command_queue.put(item);
    }
    auto worker = start_worker();
    finish(*worker);
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(logged(line)) << line;
    }
    EXPECT_EQ(ble_command_queue.size(), c.left_queued);
    EXPECT_EQ(root.ble().plug(worker_plug_a)->records().connect_attempts, 0);
    EXPECT_EQ(standard_ble_switch_snapshot().state, "off");
    EXPECT_FALSE(ble_worker_thread_running.load());
    queued_plug_orders();
  }
}

TEST_F(PlugWorker, AGroupSwitchTriesEveryPlugUnlessOneIsCancelled) {
  // The second plug never answers: the others are switched, and the group is on with them, so
  // that their power counts; a switch-off is done only once every plug is off.
  standard_plugs({worker_plug_a, worker_plug_b, worker_plug_c});
  root.ble().plug(worker_plug_b)->change([](FakeSem6000::Model& m) { m.advertising = false; });
  ble_command_queue.put(BleCommandItem{"Standard", "on", "drei Stecker"});
  ble_command_queue.put(BleCommandItem{"Standard", "off", "drei Stecker"});
  auto worker = start_worker();
  ASSERT_TRUE(sleep_until([] { return standard_ble_switch_snapshot().state == "confirmed"; }));
  EXPECT_TRUE(relay(worker_plug_a));
  EXPECT_TRUE(relay(worker_plug_c));
  ASSERT_TRUE(sleep_until([] { return standard_ble_switch_snapshot().state != "confirmed"; }));
  EXPECT_EQ(standard_ble_switch_snapshot().state, "failed");
  EXPECT_FALSE(relay(worker_plug_a));
  EXPECT_FALSE(relay(worker_plug_c));
  EXPECT_TRUE(logged("[Standard BLE ON]: C1:00:00:00:00:0B nach 5 Versuch(en) nicht sicher geschaltet "
                               "(status=20)"))
      << verbose();
  // None answers: the group failed.
  for (const char* a : {worker_plug_a, worker_plug_c}) {
    root.ble().plug(a)->change([](FakeSem6000::Model& m) { m.advertising = false; });
  }
  ble_command_queue.put(BleCommandItem{"Standard", "on", "kein Stecker"});
  ASSERT_TRUE(sleep_until([] { return ble_command_queue.size() == 0; }));
  ASSERT_TRUE(sleep_until([this] { return logged("Aktion=on, Ergebnis=fehlgeschlagen"); }, 600.0));
  end_worker(*worker);
  EXPECT_EQ(standard_ble_switch_snapshot().state, "failed");

  // A cancel while the second plug is switched: the third is not tried.
  for (const char* a : {worker_plug_a, worker_plug_b, worker_plug_c}) {
    root.ble().plug(a)->change([](FakeSem6000::Model& m) {
      m.relay = false;
      m.advertising = true;
      m.connect_delay_s = 3.0;
    });
  }
  const int c_attempts = root.ble().plug(worker_plug_c)->records().connect_attempts;
  const int b_attempts = root.ble().plug(worker_plug_b)->records().connect_attempts;
  bool result = true;
  auto group = in_background("group", [&] {
    result = _set_ble_device_group(records({worker_plug_a, worker_plug_b, worker_plug_c}), "on", "Standard");
  });
  ASSERT_TRUE(sleep_until([&] { return root.ble().plug(worker_plug_b)->records().connect_attempts > b_attempts; }));
  ble_loop.get()->cancel_current("test");
  finish(*group);
  EXPECT_FALSE(result);
  EXPECT_TRUE(relay(worker_plug_a));
  EXPECT_FALSE(relay(worker_plug_b));
  EXPECT_EQ(root.ble().plug(worker_plug_c)->records().connect_attempts, c_attempts);
  EXPECT_TRUE(logged("[Standard BLE ON]: Abbruch bei C1:00:00:00:00:0B (status=98 = BLE_CANCELLED)"));
}

// A plug that left its role while it was on: the relay's switch-off, a new plug set and the stop
// reach it wherever it stands now, with the PIN it has now.
TEST_F(PlugWorker, EveryPlugSwitchedOnIsSwitchedOffWhateverListHoldsItNow) {
  standard_plugs({worker_plug_a, worker_plug_b});
  ASSERT_TRUE(set_ble_devices("on"));
  ASSERT_TRUE(relay(worker_plug_a) && relay(worker_plug_b));
  // b leaves the role (passive now); the relay's switch-off still has it to reach.
  liste_sem6000_devices.set(records({worker_plug_a}));
  EXPECT_TRUE(ble_switch_off_order_needed());
  ble_command_queue.put(BleCommandItem{"Standard", "off", "Relais Status - Entfeuchter ausschalten"});
  auto worker = start_worker();
  ASSERT_TRUE(sleep_until([this] { return !relay(worker_plug_a) && !relay(worker_plug_b); }));
  end_worker(*worker);
  EXPECT_EQ(standard_ble_switch_snapshot().state, "off");
  EXPECT_TRUE(plugs_switched_on().empty());

  // A new plug set without a plug that is on switches it off before it is published; one that
  // keeps its role stays on.
  ASSERT_TRUE(set_ble_devices("on"));
  liste_sem6000_devices.set(records({worker_plug_a}));
  switch_off_plugs_leaving_roles();
  EXPECT_TRUE(relay(worker_plug_a));
  EXPECT_FALSE(relay(worker_plug_b)) << "b stood in no list any more, but was on";

  // Its PIN changed meanwhile: the stop reaches it with the new one, even with no plug in a role.
  BleDeviceInfo a = record(worker_plug_a);
  ASSERT_EQ(ble_device_change_pin(&a, "2468"), BLE_OK);
  liste_sem6000_devices.set({});
  ble_sensor_detect = false;
  EXPECT_TRUE(ble_switch_off_order_needed());
  ble_normal_operations_blocked.set();
  const auto [tp_off, standard_off] = switch_plugs_off_for_stop();
  EXPECT_EQ(tp_off, std::optional<bool>(true));
  EXPECT_EQ(standard_off, std::optional<bool>(true));
  EXPECT_FALSE(relay(worker_plug_a));
  EXPECT_TRUE(plugs_switched_on().empty());
  EXPECT_FALSE(ble_switch_off_order_needed());
}

// The end of every order: a plug this process switched on that no group wants on now goes off,
// whichever group the order was for, and a plug the order's own group holds is the order's
// business. The relay's switch-off reaches a dew-point plug on without an alarm, the end of an
// alarm a dehumidifier plug on with the relay off, and an order for one group a plug that is in
// neither group now.
TEST_F(PlugWorker, TheEndOfEveryOrderSwitchesOffWhatNoGroupWantsOn) {
  struct Case {
    const char* name;
    bool relay;
    bool alarm;
    std::vector<std::string> tp, standard;  // the published groups (c is in neither); every plug is on first
    BleCommandItem order;
    bool off_order_needed;    // the relay's switch-off has a plug to reach
    bool tp_off_order_needed; // so has the end of an alarm
    std::vector<bool> on;     // a, b, c afterwards
  };
  const std::vector<Case> cases = {
      {"the relay's switch-off and a dew-point plug without an alarm", false, false, {worker_plug_b}, {worker_plug_a},
       {"Standard", "off", "Relais Status - Entfeuchter ausschalten"}, true, true, {false, false, false}},
      {"the end of an alarm and a dehumidifier plug with the relay off", false, false, {worker_plug_b},
       {worker_plug_a}, {"TP", "off", "Taupunktalarm beendet"}, true, true, {false, false, false}},
      {"the end of an alarm and a dehumidifier plug with the relay on", true, false, {worker_plug_b}, {worker_plug_a},
       {"TP", "off", "Taupunktalarm beendet"}, true, true, {true, false, false}},
      {"the relay's switch-on and a plug in no group", true, true, {worker_plug_b}, {worker_plug_a},
       {"Standard", "on", "Relais Status - Entfeuchter einschalten"}, true, true, {true, true, false}},
      {"an alarm's start, and every plug wanted on but the one in no group", true, true, {worker_plug_b},
       {worker_plug_a}, {"TP", "on", "Taupunktalarm gesetzt"}, true, true, {true, true, false}},
      {"no dew-point plug: the end of an alarm still reaches a plug in no group", true, false, {}, {worker_plug_a},
       {"TP", "off", "Taupunktalarm beendet"}, true, true, {true, false, false}},
  };
  standard_plugs({worker_plug_a, worker_plug_b, worker_plug_c});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relais_status = c.relay;
    taupunkt_alarm = c.alarm;
    plugs_switched_on_forget();
    for (const char* address : {worker_plug_a, worker_plug_b, worker_plug_c}) {
      const BleDeviceInfo r = record(address);
      ASSERT_TRUE(ble_device_on(&r, 1).ok);
    }
    liste_sem6000_tp_devices.set(records(c.tp));
    liste_sem6000_devices.set(records(c.standard));
    ble_sensor_tp_detect = !c.tp.empty();
    ble_sensor_detect = !c.standard.empty();
    // The relay's order is queued only while the plug set and the plugs call for it.
    EXPECT_TRUE(ble_switch_off_order_needed());
    EXPECT_EQ(ble_tp_switch_off_order_needed(), c.tp_off_order_needed);

    ble_command_queue.put(c.order);
    auto worker = start_worker();
    end_worker(*worker);
    EXPECT_EQ(relay(worker_plug_a), c.on[0]);
    EXPECT_EQ(relay(worker_plug_b), c.on[1]);
    EXPECT_EQ(relay(worker_plug_c), c.on[2]);
  }
}

// An order under way with the lists from before a plug set switches a plug on after the set took
// it out of every group (and after the plug set's own switch-off found it off): the end of that
// order switches it off again.
TEST_F(PlugWorker, AnOrderUnderWayWithTheOldListsLeavesNoPlugOnThatLeftItsGroup) {
  standard_plugs({worker_plug_a, worker_plug_b});
  relais_status = true;
  // The first plug's link takes long enough for the plug set to come in meanwhile.
  root.ble().plug(worker_plug_a)->change([](FakeSem6000::Model& m) { m.connect_delay_s = 3.0; });
  ble_command_queue.put(BleCommandItem{"Standard", "on", "Relais Status - Entfeuchter einschalten"});
  auto worker = start_worker();
  sleep(1.0);
  ASSERT_FALSE(relay(worker_plug_b));
  liste_sem6000_devices.set(records({worker_plug_a}));
  switch_off_plugs_leaving_roles();
  end_worker(*worker);
  EXPECT_TRUE(relay(worker_plug_a));
  EXPECT_FALSE(relay(worker_plug_b)) << "the old list's order left it on";
  EXPECT_TRUE(logged_in_order({"[Standard BLE ON]: C1:00:00:00:00:0B erfolgreich geschaltet und verifiziert (status=0)",
                               "[Rollenwechsel BLE OFF]: C1:00:00:00:00:0B (ohne Einschaltwunsch) ausgeschaltet und "
                               "verifiziert (status=0)"}));
}

// Before its PIN is reset, a plug that is on goes off; one the program never switched on is left alone.
TEST_F(PlugWorker, APlugIsSwitchedOffBeforeItsPinIsReset) {
  standard_plugs({worker_plug_a, worker_plug_b});
  ASSERT_TRUE(ble_device_on(liste_sem6000_devices.get()->data()).ok);
  root.ble().plug(worker_plug_b)->change([](FakeSem6000::Model& m) { m.relay = true; });
  switch_off_before_pin_reset(record(worker_plug_a));
  switch_off_before_pin_reset(record(worker_plug_b));
  EXPECT_FALSE(relay(worker_plug_a));
  EXPECT_TRUE(relay(worker_plug_b)) << "the owner's own switching is not undone";
}

TEST_F(PlugWorker, GroupsThatCannotBeSwitched) {
  add_plug(worker_plug_a);
  struct Case {
    const char* name;
    std::function<bool()> call;
    std::string line;  // empty: no line at all
  };
  const std::vector<Case> cases = {
      {"no TP plugs", [] { return set_ble_tp_devices("on"); }, ""},
      {"TP configured, list empty",
       [] {
         ble_sensor_tp_detect = true;
         return set_ble_tp_devices("off", 2);
       },
       ""},
      {"Standard list but not detected",
       [] {
         ble_sensor_detect = false;
         liste_sem6000_devices.set(records({worker_plug_a}));
         return set_ble_devices("on");
       },
       ""},
      {"invalid action", [] { return set_ble_devices("dim"); },
       "[set_ble_devices]: ungueltige Aktion 'dim'; Schaltvorgang abgebrochen"},
      {"invalid TP action", [] { return set_ble_tp_devices(" "); },
       "[set_ble_tp_devices]: ungueltige Aktion ' '; Schaltvorgang abgebrochen"},
      {"group with invalid action", [] { return _set_ble_device_group(records({worker_plug_a}), "dim", "Standard"); },
       "[_set_ble_device_group]: ungültige Aktion \"dim\" fuer Kontext Standard"},
      {"group without plugs", [] { return _set_ble_device_group({}, "on", "TP"); },
       "[_set_ble_device_group]: keine Geräte fuer Kontext TP konfiguriert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = verbose().size();
    EXPECT_FALSE(c.call());
    const std::string added = verbose_since(before);
    if (c.line.empty()) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find(rest_of(c.line)), std::string::npos) << added;
      EXPECT_EQ(count_of(added, "\n"), 1) << added;
    }
  }
  EXPECT_EQ(root.ble().plug(worker_plug_a)->records().connect_attempts, 0);
}

TEST_F(PlugWorker, TheStandardStateFollowsTheRelayThroughTheWorker) {
  standard_plugs({worker_plug_a});
  set_relais(true);
  EXPECT_EQ(standard_ble_switch_snapshot().state, "pending");
  auto worker = start_worker();
  ASSERT_TRUE(sleep_until([] { return standard_ble_switch_snapshot().state == "confirmed"; }));
  EXPECT_TRUE(relay(worker_plug_a));
  EXPECT_FALSE(standard_ble_power_is_checkable()) << "no sample since the confirmation";
  sleep(1);
  ble_power_hist_add("std", -1);
  EXPECT_FALSE(standard_ble_power_is_checkable()) << "a failed poll made the power checkable";
  ble_power_hist_add("std", 120);
  EXPECT_TRUE(standard_ble_power_is_checkable());

  set_relais(false);
  ASSERT_TRUE(sleep_until([] { return standard_ble_switch_snapshot().state == "off"; }));
  EXPECT_FALSE(relay(worker_plug_a));
  EXPECT_FALSE(standard_ble_power_is_checkable());

  root.ble().plug(worker_plug_a)->change([](FakeSem6000::Model& m) { m.switching = FakeSem6000::Switching::ignore; });
  set_relais(true);
  ASSERT_TRUE(sleep_until([] { return standard_ble_switch_snapshot().state == "failed"; }));
  EXPECT_FALSE(standard_ble_switch_snapshot().on_confirmed_monotonic);
  end_worker(*worker);
}

TEST_F(PlugWorker, ASampleThatArrivesEndsTheWait) {
  const double start = now();
  auto poll = in_background("poll", [] {
    platform().clock.sleep(10.0);
    ble_power_hist_add("std", 480);
  });
  const RecentPowerResult r = wait_recent_valid_with_age("std", 45, 300);
  finish(*poll);
  EXPECT_EQ(r.watt, 480);
  EXPECT_GE(now() - start, 10.0);
  EXPECT_LE(now() - start, 11.0);
  EXPECT_TRUE(logged("Warte 45s auf BLE Messwert fuer Standard Luftentfeuchter (Wartezeit 9s)"));
  EXPECT_FALSE(logged("(Wartezeit 12s)"));
  EXPECT_TRUE(logged("Messwert 480W mit Alter ")) << verbose();
  EXPECT_TRUE(logged("s für Quelle 'Standard' gefunden"));
  EXPECT_FALSE(logged("übergeben"));
}

// The stop sequence begins while the worker waits between two switch-on attempts: the stop's
// switch-off must be the last word, so the worker's next attempt is never made.
TEST_F(PlugWorker, AStopDuringASwitchOnRetryLeavesThePlugOff) {
  standard_plugs({worker_plug_a});
  FakeSem6000& plug = *root.ble().plug(worker_plug_a);
  plug.change([](FakeSem6000::Model& m) { m.switching = FakeSem6000::Switching::ignore; });
  set_relais(true);
  auto worker = start_worker();
  ASSERT_TRUE(sleep_until([&] { return logged("schalte on fuer C1:00:00:00:00:0A (Versuch 1/5)"); }));
  ASSERT_TRUE(sleep_until([&] { return plug.records().disconnects == 1; }));
  // From now on the plug obeys, but slowly: the stop's switch-off outlasts the worker's wait.
  plug.change([](FakeSem6000::Model& m) {
    m.switching = FakeSem6000::Switching::obey;
    m.connect_delay_s = 6.0;
  });
  const std::size_t mails = root.queued_mails().size();

  const ShutdownResult r = geraete_und_threads_sicher_beenden();
  finish(*worker);

  EXPECT_EQ(r.standard_off, true) << to_string(r);
  EXPECT_TRUE(logged("[shutdown] ENDE – Ergebnis tp_off=ja standard_off=ja")) << verbose();
  EXPECT_FALSE(plug.model().relay);
  EXPECT_FALSE(logged("(Versuch 2/5)")) << verbose();
  EXPECT_TRUE(logged("[Standard BLE ON]: Abbruch bei C1:00:00:00:00:0A (status=98 = BLE_CANCELLED)"));
  EXPECT_EQ(root.queued_mails().size(), mails);
  EXPECT_FALSE(ble_worker_thread_running.load());
}

// An order on a plug that never answers takes five attempts and their waits, longer than the
// worker's heartbeat time-out; the worker stays alive in the heartbeat table all the while.
TEST_F(PlugWorker, ALongOrderKeepsTheHeartbeatFresh) {
  standard_plugs({worker_plug_a});
  root.ble().plug(worker_plug_a)->change([](FakeSem6000::Model& m) { m.connect = FakeSem6000::Connect::time_out; });
  ble_command_queue.put(BleCommandItem{"Standard", "on", "kein Stecker"});
  const double start = now();
  auto worker = start_worker();
  double oldest = 0.0;
  const bool done = sleep_until(
      [&] {
        const HeartbeatTable t = heartbeat_snapshot();
        if (const auto it = t.find("ble_worker_thread"); it != t.end() && it->second.ts > 0.0) {
          oldest = std::max(oldest, now() - it->second.ts);
        }
        return standard_ble_switch_snapshot().state == "failed";
      },
      600.0, 0.5);
  ASSERT_TRUE(done);
  EXPECT_GT(now() - start, 60.0) << "the order was not longer than the heartbeat's time-out";
  EXPECT_LE(oldest, ble_switch_attempt_limit_s + BleLoop::caller_margin_s + 0.5);
  end_worker(*worker);
}

// Producers, the worker, a poller and readers at once (for the thread sanitizer).
TEST_F(PlugWorker, ProducersWorkerAndReadersTogether) {
  standard_plugs({worker_plug_a});
  ble_sensor_tp_detect = true;
  add_plug(worker_plug_b);
  liste_sem6000_tp_devices.set(records({worker_plug_b}));
  auto worker = start_worker();
  std::atomic<bool> stop{false};
  auto poller = in_background("ble_leistung_status_thread", [&] {
    for (int i = 0; !stop; ++i) {
      ble_power_hist_add(i % 2 == 0 ? "std" : "tp", i % 3 == 0 ? -1 : i);
      messung_leistungsaufnahme_ble = i;
      platform().clock.sleep(0.7);
    }
  });
  auto producer = in_background("producer", [&] {
    for (int i = 0; i < 6; ++i) {
      queue_normal_ble_command({"TP", i % 2 == 0 ? "on" : "off", "Taupunkt"});
      platform().clock.sleep(3.0);
    }
  });
  for (int i = 0; i < 6; ++i) {
    set_relais(i % 2 == 0);
    for (int j = 0; j < 10; ++j) {
      (void)standard_ble_switch_snapshot();
      (void)standard_ble_power_is_checkable();
      (void)ble_power_recent_valid_with_age("std", 300);
      (void)wait_recent_valid_with_age("tp", 0.5, 300, 0.25);
      sleep(0.5);
    }
  }
  finish(*producer);
  ASSERT_TRUE(sleep_until([] { return ble_command_queue.size() == 0; }));
  end_worker(*worker);
  stop = true;
  finish(*poller);
  EXPECT_FALSE(relay(worker_plug_a));
  EXPECT_FALSE(relay(worker_plug_b));
}

}  // namespace
}  // namespace damvex
