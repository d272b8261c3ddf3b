#include "controller/plug_commands.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller/climate/climate_alarms.hpp"
#include "controller/switching/switching_table.hpp"
#include "controller/web_commands.hpp"
#include "foundation/logs/verbose_lines.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "foundation/text/json_writer.hpp"
#include "platform/errors.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_worker.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/plug_registry.hpp"
#include "plugs/plug_switching.hpp"
#include "plugs/sem6000_fixture.hpp"
#include "plugs/sem6000_protocol.hpp"
#include "tank/tank_session.hpp"

namespace damvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::new_pin;
using testing::plug_pin;

constexpr const char* device_file = "/var/www/html/damvex_sem6000_json.dat";
constexpr const char* webconfig = "/var/www/html/damvex_sem6000_json_webconfig.dat";
constexpr const char* progress = "/var/www/html/damvex_realtime_refresh_checkdevice.php";

BleDeviceInfo plug(const std::string& address, const std::string& action = "", const std::string& pin = plug_pin) {
  BleDeviceInfo p;
  p.address = address;
  p.name = "Voltcraft";
  p.pin = pin;
  p.action = action;
  return p;
}

std::vector<std::string> addresses(const std::vector<BleDeviceInfo>& plugs) {
  std::vector<std::string> out;
  for (const BleDeviceInfo& p : plugs) {
    out.push_back(p.address + "/" + p.pin + "/" + p.action);
  }
  return out;
}

// The plug commands in event time, through a real BLE loop, against the fake world's plugs. No
// log, progress text or mail may show a PIN (the fixture's checks at the end).
class PlugCommands : public testing::Sem6000Test {
 protected:
  PlugCommands() {
    ble_loop.set(std::make_shared<BleLoop>(ble_stop_event));
    ble_sensor_detect = false;
    ble_sensor_tp_detect = false;
    liste_sem6000_devices.set({});
    liste_sem6000_tp_devices.set({});
    // Left by a test before this one in the same process (the end items of its stop).
    for (BleQueueEntry left; ble_command_queue.get(left, 0);) {
    }
    // As a start with -verbose: the setting's derivation keeps the verbose log on.
    change_settings([](Settings& s) { s.verbose_log_flag_override = true; });
    // The new PIN every draw gives: 6283 % 9999 + 1.
    root.fake().random_source.script_u16({6283, 6283, 6283});
  }
  void TearDown() override {
    Sem6000Test::TearDown();
    if (root.exists(progress)) {
      for (const std::string& pin : {std::string(plug_pin), std::string(new_pin), SEM6000_FACTORY_PIN()}) {
        EXPECT_THAT(root.read(progress), Not(HasSubstr(pin)));
      }
    }
  }

  void order(const std::string& json) { root.write(webconfig, json); }
};

// The queued plug orders as "group action reason", the queue emptied.
std::vector<std::string> queued_orders() {
  std::vector<std::string> out;
  BleQueueEntry entry;
  while (ble_command_queue.get(entry, 0)) {
    out.push_back(entry ? entry->group + " " + entry->action + " " + entry->reason : std::string("(Ende)"));
  }
  return out;
}

// ---- the list edits

TEST_F(PlugCommands, TheOrdersOfThePlugPageOverTheFourLists) {
  Sem6000RoleLists lists;
  lists.active_tp = {plug("AA:00:00:00:00:01", "PIN reset")};
  lists.active = {plug("AA:00:00:00:00:02", "PIN reset"), plug("AA:00:00:00:00:03", "PIN reset"),
                  plug("AA:00:00:00:00:08")};
  lists.passive = {plug("AA:00:00:00:00:04", "entfernen"), plug("AA:00:00:00:00:05", "umbenennen"),
                   plug("AA:00:00:00:00:01")};
  // A second entry of a plug already moved, and one of a plug already removed.
  lists.nocommunication = {plug(" aa:00:00:00:00:01 ", "PIN reset"), plug("AA:00:00:00:00:04", "PIN reset")};

  const std::map<std::string, PinResetOutcome> outcomes = {
      {"AA:00:00:00:00:01", {BLE_OK, BLE_OK, new_pin}},
      {"AA:00:00:00:00:02", {BLE_COMM_ERROR, BLE_COMM_ERROR, ""}},
      {"AA:00:00:00:00:03", {BLE_OK, BLE_AUTH_FAILED, ""}},
  };
  std::vector<std::string> reset;
  const Sem6000RoleLists after = apply_plug_web_actions(lists, [&](const BleDeviceInfo& p) {
    reset.push_back(p.address);
    return outcomes.at(p.address);
  });

  EXPECT_THAT(reset, ElementsAre("AA:00:00:00:00:01", "AA:00:00:00:00:02", "AA:00:00:00:00:03"))
      << "in list order, and no plug twice";
  EXPECT_TRUE(after.active_tp.empty());
  const std::string factory = SEM6000_FACTORY_PIN();
  EXPECT_THAT(addresses(after.active),
              ElementsAre(std::string("AA:00:00:00:00:02/") + plug_pin + "/PIN reset",
                          "AA:00:00:00:00:03/" + factory + "/PIN reset", std::string("AA:00:00:00:00:08/") + plug_pin + "/"));
  EXPECT_THAT(addresses(after.passive), ElementsAre(std::string("AA:00:00:00:00:05/") + plug_pin + "/umbenennen",
                                                    std::string("AA:00:00:00:00:01/") + new_pin + "/"));
  EXPECT_TRUE(after.nocommunication.empty());

  const std::string log = verbose();
  EXPECT_TRUE(in_order(log, {"[webconfig PIN reset] : neue PIN für AA:00:00:00:00:01 erfolgreich gesetzt",
                             "[webconfig PIN reset] : Gerät AA:00:00:00:00:01 in Gruppe 'Passive Geräte' verschoben",
                             "[webconfig PIN reset] : Reset auf Werks-PIN für AA:00:00:00:00:02 fehlgeschlagen (status=30)",
                             "[webconfig PIN reset] : Setzen neuer PIN für AA:00:00:00:00:03 fehlgeschlagen (status=10)"}));
}

// ---- the configuration, end to end

TEST_F(PlugCommands, ConfigApplyResetsMovesWritesAndTakesTheNewPlugSet) {
  FakeSem6000& fresh = add_plug("C1:00:00:00:00:02");
  order(R"({"active_tp": [],
    "active": [{"address": "c1:00:00:00:00:01", "pin": "8642", "name": "Voltcraft", "action": ""},
               {"address": "C1:00:00:00:00:02", "pin": "8642", "name": "Voltcraft", "action": "PIN reset"}],
    "passive": [{"address": "C1:00:00:00:00:03", "pin": "8642", "name": "Voltcraft", "action": "PIN reset"},
                {"address": "C1:00:00:00:00:04", "pin": "8642", "name": "Voltcraft", "action": "entfernen"}],
    "nocommunication": []})");
  BleDeviceInfo old_standard = plug("C9:00:00:00:00:09");
  liste_sem6000_devices.set({old_standard});
  const Sem6000PlugList::Snapshot before = liste_sem6000_devices.get();

  EXPECT_FALSE(action_ble_config_apply("r1", nlohmann::ordered_json::object()));

  EXPECT_FALSE(root.exists(webconfig));
  EXPECT_EQ(root.read(progress), plug_check_done_text);
  const Sem6000RoleLists written = readfile_sem6000();
  EXPECT_THAT(addresses(written.active), ElementsAre(std::string("C1:00:00:00:00:01/") + plug_pin + "/"));
  EXPECT_THAT(addresses(written.passive), ElementsAre(std::string("C1:00:00:00:00:03/") + plug_pin + "/",
                                                      std::string("C1:00:00:00:00:02/") + new_pin + "/"));
  EXPECT_EQ(fresh.model().pin, new_pin);
  ASSERT_EQ(written.passive.size(), 2u);
  EXPECT_TRUE(check_sem6000(&written.passive[1])) << "the plug answers to the PIN in the device file";
  struct stat st {};
  ASSERT_EQ(::stat(root.path(device_file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(root.owner_changes().empty());

  ASSERT_EQ(before->size(), 1u) << "a list taken before stays as it was";
  EXPECT_EQ((*before)[0], old_standard);
  EXPECT_THAT(addresses(*liste_sem6000_devices.get()), ElementsAre(std::string("C1:00:00:00:00:01/") + plug_pin + "/"));
  EXPECT_TRUE(liste_sem6000_tp_devices.get()->empty());
  EXPECT_TRUE(ble_sensor_detect);
  EXPECT_FALSE(ble_sensor_tp_detect);
  EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 6000);
  // Plug mode came into force with the plug set, so the settings file holds it for the next read.
  EXPECT_EQ(parse_json(root.read("/var/www/html/damvex_config_json.dat"))["config"]["config_variable_011"]["Wert"],
            "6000");

  EXPECT_THAT(bootlog(), HasSubstr("benutze externen Bluetooth Sensor [MAC:C1:00:00:00:00:01, Entfernung:n/am, ''] "
                                   "{Standard} zur Ueberwachung und Leistungsmessung"));
  EXPECT_TRUE(in_order(verbose(), {"Reset auf Werks-PIN für C1:00:00:00:00:03 fehlgeschlagen (status=30)",
                                   "[Action] : BLE-Konfiguration übernommen request_id=r1"}));
}

TEST_F(PlugCommands, ConfigApplyWithNoPlugLeftDeletesTheDeviceFile) {
  writefile_sem6000({}, {plug("C2:00:00:00:00:01")}, {}, {});
  order(R"({"active": [{"address": "C2:00:00:00:00:01", "action": "entfernen"}]})");
  EXPECT_FALSE(action_ble_config_apply("r2", nlohmann::ordered_json::object()));
  EXPECT_FALSE(root.exists(device_file));
  EXPECT_FALSE(ble_sensor_detect);
  EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 175);
}

TEST_F(PlugCommands, ConfigApplyRefusesAnythingButAnOrderAndLeavesThePlugsAlone) {
  struct Case {
    const char* name;
    const char* content;  // none: no file
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"missing", nullptr, false},
      {"an array", R"([{"address": "C3:00:00:00:00:09"}])", true},
      {"an empty object", "{}", true},
      {"broken JSON", R"({"active": [)", true},
  };
  writefile_sem6000({}, {plug("C3:00:00:00:00:01")}, {}, {});
  const std::string file_before = root.read(device_file);
  ble_sensor_detect = true;
  liste_sem6000_devices.set({plug("C3:00:00:00:00:01")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content != nullptr) {
      order(c.content);
    }
    try {
      action_ble_config_apply("r3", nlohmann::ordered_json::object());
      ADD_FAILURE() << "not refused";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Keine gültige Plug-Konfiguration gefunden");
    }
    EXPECT_FALSE(root.exists(webconfig));
    EXPECT_EQ(root.read(device_file), file_before);
    EXPECT_EQ(liste_sem6000_devices.get()->size(), 1u);
    EXPECT_TRUE(ble_sensor_detect);
    // The page learns of the refusal, in the fixed text only.
    EXPECT_EQ(root.read(progress), plug_config_invalid_progress_text);
    root.write(progress, "ein frueherer Stand");
    EXPECT_FALSE(main_watchdog_block.get().ok);
  }
}

// Through the dispatcher's pass: the block stands while a PIN reset waits, and a failed write of
// the device file reaches the command's error line without leaving the block behind.
TEST_F(PlugCommands, TheBlockStandsForTheWholeCommandAndGoesAfterAnError) {
  order(R"({"active": [{"address": "C4:00:00:00:00:01", "pin": "8642", "action": "PIN reset"}]})");
  root.write("/var/www/html/action_1.json",
             R"({"schema_version": 1, "action": "ble_config_apply", "request_id": "r4", "payload": {}})");
  root.fs().fail_rename_to(root.path(device_file), EIO);

  auto pass = in_background("main", [] { action_dateien_verarbeiten(); });
  sleep(1.0);
  const MainWatchdogBlock during = main_watchdog_block.get();
  EXPECT_TRUE(during.ok);
  EXPECT_EQ(during.reason, "BLE Einrichtung");
  EXPECT_EQ(root.read(progress), "setze PIN für C4:00:00:00:00:01");
  finish(*pass);
  EXPECT_EQ(pass->error, "");

  EXPECT_FALSE(main_watchdog_block.get().ok);
  EXPECT_TRUE(holds(verbose(), "[Action] : FEHLER action=ble_config_apply request_id=r4: "));
  EXPECT_EQ(root.read(progress), "setze PIN für C4:00:00:00:00:01") << "no end text after the failure";
}

// ---- the search

TEST_F(PlugCommands, DeviceSearchTakesOnlyTrueAsTheForcedResetAndLosesAPlugThatDoesNotAnswer) {
  struct Case {
    nlohmann::ordered_json payload;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {{{"force_pin_reset", true}}, "true"},
      {{{"force_pin_reset", 1}}, "false"},
      {{{"force_pin_reset", "true"}}, "false"},
      {nlohmann::ordered_json::object(), "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    writefile_sem6000({}, {plug("C5:00:00:00:00:01")}, {}, {});
    ble_sensor_detect = true;
    ble_sensor_tp_detect = true;
    liste_sem6000_devices.set({plug("C5:00:00:00:00:01")});
    const std::size_t from = verbose().size();

    EXPECT_FALSE(action_ble_device_search("r5", c.payload));

    EXPECT_TRUE(in_order(verbose_since(from), {std::string("[detect_sem6000] : starte Scan (force_pin_reset=") + c.shown + ")",
                                               "[Action] : BLE-Gerätesuche abgeschlossen request_id=r5"}));
    const Sem6000RoleLists after = readfile_sem6000();
    EXPECT_THAT(addresses(after.nocommunication), ElementsAre(std::string("C5:00:00:00:00:01/") + plug_pin + "/"));
    EXPECT_TRUE(after.active.empty());
    EXPECT_FALSE(ble_sensor_detect);
    EXPECT_FALSE(ble_sensor_tp_detect);
    EXPECT_TRUE(liste_sem6000_devices.get()->empty());
    EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 175);
    EXPECT_EQ(root.read(progress), plug_check_done_text);
    EXPECT_FALSE(main_watchdog_block.get().ok);
  }
}

// ---- a plug that takes a role while its group is on

constexpr const char* standard_on_order = "Standard on Rollenwechsel - Entfeuchter einschalten";
constexpr const char* tp_on_order = "TP on Rollenwechsel - Taupunktalarm aktiv";

// The plug page's configuration while the relay, a tank measurement and a dew-point alarm stand as
// each case has them: a plug new in the Standard role makes the group's switch-on pending and
// queues its order; the dew-point role's order comes during the alarm only.
TEST_F(PlugCommands, APlugEnteringARoleWhileItsGroupIsOnIsSwitchedOn) {
  struct Case {
    const char* name;
    bool relay;
    bool tank_session;
    bool alarm;
    std::vector<std::string> standard_before;
    std::vector<std::string> tp_before;
    const char* order;
    std::vector<std::string> orders;
    const char* state;           // the Standard switch state afterwards
    const char* before = "confirmed";  // and before
  };
  const char* const a = "C7:00:00:00:00:0A";
  const char* const b = "C7:00:00:00:00:0B";
  const char* const t = "C7:00:00:00:00:0C";
  const std::vector<Case> cases = {
      {"the roles swapped", true, false, false, {a}, {},
       R"({"active": [{"address": "C7:00:00:00:00:0B", "pin": "8642"}],
           "passive": [{"address": "C7:00:00:00:00:0A", "pin": "8642"}]})",
       {standard_on_order}, "pending"},
      {"a second Standard plug", true, false, false, {a}, {},
       R"({"active": [{"address": "C7:00:00:00:00:0A", "pin": "8642"}, {"address": "C7:00:00:00:00:0B", "pin": "8642"}]})",
       {standard_on_order}, "pending"},
      {"the same Standard plug saved again", true, false, false, {a}, {},
       R"({"active": [{"address": " c7:00:00:00:00:0a ", "pin": "8642", "name": "Keller"}],
           "passive": [{"address": "C7:00:00:00:00:0B", "pin": "8642"}]})",
       {}, "confirmed"},
      {"a Standard plug left, the other stays", true, false, false, {a, b}, {},
       R"({"active": [{"address": "C7:00:00:00:00:0A", "pin": "8642"}]})", {}, "confirmed"},
      {"the relay off", false, false, false, {a}, {},
       R"({"active": [{"address": "C7:00:00:00:00:0B", "pin": "8642"}]})", {}, "confirmed"},
      {"a tank measurement holds the output off", true, true, false, {}, {},
       R"({"active": [{"address": "C7:00:00:00:00:0B", "pin": "8642"}]})", {}, "off", "off"},
      {"a dew-point plug during the alarm", true, false, true, {a}, {},
       R"({"active_tp": [{"address": "C7:00:00:00:00:0C", "pin": "8642"}],
           "active": [{"address": "C7:00:00:00:00:0A", "pin": "8642"}]})",
       {tp_on_order}, "confirmed"},
      {"the Standard plug moved to the dew-point role during the alarm", true, false, true, {a}, {t},
       R"({"active_tp": [{"address": "C7:00:00:00:00:0A", "pin": "8642"}],
           "active": [{"address": "C7:00:00:00:00:0C", "pin": "8642"}]})",
       {standard_on_order, tp_on_order}, "pending"},
      {"the dew-point plug saved again during the alarm", true, false, true, {a}, {t},
       R"({"active_tp": [{"address": "C7:00:00:00:00:0C", "pin": "8642"}],
           "active": [{"address": "C7:00:00:00:00:0A", "pin": "8642"}]})",
       {}, "confirmed"},
      {"a dew-point plug without an alarm", true, false, false, {a}, {},
       R"({"active_tp": [{"address": "C7:00:00:00:00:0C", "pin": "8642"}],
           "active": [{"address": "C7:00:00:00:00:0A", "pin": "8642"}]})",
       {}, "confirmed"},
  };
  const auto records = [](const std::vector<std::string>& addresses) {
    std::vector<BleDeviceInfo> out;
    for (const std::string& address : addresses) {
      out.push_back(plug(address));
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relais_status = c.relay;
    tankmessung_wartungsmodus = c.tank_session;
    taupunkt_alarm = c.alarm;
    liste_sem6000_devices.set(records(c.standard_before));
    liste_sem6000_tp_devices.set(records(c.tp_before));
    ble_sensor_detect = !c.standard_before.empty();
    ble_sensor_tp_detect = !c.tp_before.empty();
    standard_ble_mark_switch_result(std::string(c.before) == "off" ? "off" : "on", true);
    ble_power_hist_add("std", 190);
    ble_power_hist_add("tp", 40);
    order(c.order);

    EXPECT_FALSE(action_ble_config_apply("r6", nlohmann::ordered_json::object()));

    EXPECT_EQ(queued_orders(), c.orders);
    EXPECT_EQ(standard_ble_switch_snapshot().state, c.state);
    const bool pending = std::string(c.state) == "pending";
    EXPECT_EQ(ble_power_recent_valid_with_age("std").watt, pending ? -1 : 190) << "the old plugs' power";
    const bool tp_ordered = std::find(c.orders.begin(), c.orders.end(), tp_on_order) != c.orders.end();
    EXPECT_EQ(ble_power_recent_valid_with_age("tp").watt, tp_ordered ? -1 : 40);
  }
  relais_status = false;
  tankmessung_wartungsmodus = false;
  taupunkt_alarm = false;
}

// The search that makes the only answering passive plug the Standard plug while the relay is on:
// the worker switches it on, and only then does its power count.
TEST_F(PlugCommands, ASearchThatMakesAStandardPlugWhileTheRelayIsOnSwitchesItOn) {
  FakeSem6000& found = add_plug("C8:00:00:00:00:01");
  writefile_sem6000({}, {}, {plug("C8:00:00:00:00:01")}, {});
  relais_status = true;
  ble_sensor_detect = false;

  EXPECT_FALSE(action_ble_device_search("r7", nlohmann::ordered_json::object()));

  ASSERT_EQ(liste_sem6000_devices.get()->size(), 1u);
  EXPECT_TRUE(ble_sensor_detect);
  EXPECT_EQ(standard_ble_switch_snapshot().state, "pending");
  EXPECT_FALSE(standard_ble_power_is_checkable());
  EXPECT_EQ(ble_command_queue.size(), 1u);
  EXPECT_FALSE(found.model().relay);

  ausfuehrung_hauptprogramm = true;  // a test before this one in the same process ended the run
  auto worker = in_background("ble_worker_thread", [] { ble_worker_thread(); });
  for (int waited = 0; waited < 600 && standard_ble_switch_snapshot().state != "confirmed"; ++waited) {
    sleep(0.1);
  }
  ble_command_queue.put(std::nullopt);
  finish(*worker);
  EXPECT_EQ(standard_ble_switch_snapshot().state, "confirmed");
  EXPECT_TRUE(found.model().relay);
  EXPECT_TRUE(holds(verbose(), "'on' wegen ['Rollenwechsel - Entfeuchter einschalten'] (Warteschlange: 0)"));
  relais_status = false;
}

// ---- every plug whose group changes, in its group's wanted state

constexpr const char* plug_a = "CA:00:00:00:00:0A";
constexpr const char* plug_b = "CA:00:00:00:00:0B";

// The plug page's configuration: the plugs of each list by address, with the test's PIN.
std::string plug_page(const std::vector<std::string>& tp, const std::vector<std::string>& standard,
                      const std::vector<std::string>& passive = {}, const std::string& reset = "") {
  const auto list = [&](const std::vector<std::string>& addresses) {
    std::string out;
    for (const std::string& address : addresses) {
      out += std::string(out.empty() ? "" : ", ") + R"({"address": ")" + address + R"(", "pin": ")" + plug_pin +
             R"(", "action": ")" + (address == reset ? "PIN reset" : "") + R"("})";
    }
    return "[" + out + "]";
  };
  return R"({"active_tp": )" + list(tp) + R"(, "active": )" + list(standard) + R"(, "passive": )" + list(passive) +
         "}";
}

std::vector<BleDeviceInfo> plug_records(const std::vector<std::string>& addresses) {
  std::vector<BleDeviceInfo> out;
  for (const std::string& address : addresses) {
    out.push_back(plug(address));
  }
  return out;
}

class PlugGroupChanges : public PlugCommands {
 protected:
  PlugGroupChanges() {
    add_plug(plug_a);
    add_plug(plug_b);
  }
  bool relay(const std::string& address) { return root.ble().plug(address)->model().relay; }
  // The plugs as the groups before a change left them: the lists published, each plug on that
  // its group wanted on, switched by this process.
  void groups_before(const std::vector<std::string>& tp, const std::vector<std::string>& standard) {
    plugs_switched_on_forget();
    for (const char* address : {plug_a, plug_b}) {
      root.ble().plug(address)->change([](FakeSem6000::Model& m) { m.relay = false; });
    }
    liste_sem6000_tp_devices.set(plug_records(tp));
    liste_sem6000_devices.set(plug_records(standard));
    ble_sensor_tp_detect = !tp.empty();
    ble_sensor_detect = !standard.empty();
    for (const BleDeviceInfo& p : plug_records(tp)) {
      if (taupunkt_alarm.load()) {
        ASSERT_TRUE(ble_device_on(&p, 1).ok);
      }
    }
    for (const BleDeviceInfo& p : plug_records(standard)) {
      if (relais_status.load() && !tankmessung_wartungsmodus.load()) {
        ASSERT_TRUE(ble_device_on(&p, 1).ok);
      }
    }
    standard_ble_mark_switch_result(relais_status.load() && !standard.empty() ? "on" : "off", true);
  }
  // The worker carries out every order queued now, then ends.
  void carry_out_orders() {
    ble_command_queue.put(std::nullopt);
    ausfuehrung_hauptprogramm = true;  // a test before this one in the same process ended the run
    auto worker = in_background("ble_worker_thread", [] { ble_worker_thread(); });
    finish(*worker);
  }
};

// Both directions of a move, with the relay and the dew-point alarm each way, two plugs that swap
// their groups, and a plug the page lists in both groups: once the worker has carried out what the
// change queued, each plug is as its group wants it (a dehumidifier plug as the relay asks, a
// dew-point plug as the alarm, a plug in no group off), and the Standard group's switch-on is
// pending in between exactly when a plug came into the group while it should be on.
TEST_F(PlugGroupChanges, EveryPlugWhoseGroupChangesTakesItsGroupsWantedState) {
  struct Case {
    const char* name;
    bool relay;
    bool alarm;
    bool tank_session;
    std::vector<std::string> tp_before, standard_before;
    std::string page;
    bool a_on, b_on;
    bool pending;  // the Standard switch-on pending before the worker
  };
  const std::vector<Case> cases = {
      {"B to the dew-point group, relay on, no alarm", true, false, false, {}, {plug_a, plug_b},
       plug_page({plug_b}, {plug_a}), true, false, false},
      {"B to the dew-point group during an alarm, relay off", false, true, false, {}, {plug_a, plug_b},
       plug_page({plug_b}, {plug_a}), false, true, false},
      {"B back to the Standard group, A passive, relay off during an alarm", false, true, false, {plug_b}, {plug_a},
       plug_page({}, {plug_b}, {plug_a}), false, false, false},
      {"B back to the Standard group, relay on, no alarm", true, false, false, {plug_b}, {plug_a},
       plug_page({}, {plug_a, plug_b}), true, true, true},
      {"the two swap, relay on, no alarm", true, false, false, {plug_b}, {plug_a}, plug_page({plug_a}, {plug_b}),
       false, true, true},
      {"the two swap, relay off, during an alarm", false, true, false, {plug_b}, {plug_a},
       plug_page({plug_a}, {plug_b}), true, false, false},
      {"the two swap, relay on, during an alarm", true, true, false, {plug_b}, {plug_a}, plug_page({plug_a}, {plug_b}),
       true, true, true},
      {"B listed in both groups is a dew-point plug, relay on, no alarm", true, false, false, {}, {plug_a, plug_b},
       plug_page({plug_b}, {plug_a, plug_b}), true, false, false},
      {"B to the Standard group while a tank measurement holds the output, during an alarm", true, true, true,
       {plug_b}, {plug_a}, plug_page({}, {plug_a, plug_b}), false, false, false},
      {"both leave their groups, relay on, during an alarm", true, true, false, {plug_b}, {plug_a},
       plug_page({}, {}, {plug_a, plug_b}), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relais_status = c.relay;
    taupunkt_alarm = c.alarm;
    tankmessung_wartungsmodus = c.tank_session;
    groups_before(c.tp_before, c.standard_before);
    order(c.page);

    EXPECT_FALSE(action_ble_config_apply("r8", nlohmann::ordered_json::object()));
    EXPECT_EQ(standard_ble_switch_snapshot().state == "pending", c.pending) << standard_ble_switch_snapshot().state;
    carry_out_orders();

    EXPECT_EQ(relay(plug_a), c.a_on);
    EXPECT_EQ(relay(plug_b), c.b_on);
    if (c.pending) {
      EXPECT_EQ(standard_ble_switch_snapshot().state, "confirmed");
    }
  }
}

// The group of a plug the page lists twice is the first the lists give: the dew-point group.
TEST_F(PlugGroupChanges, APlugListedInBothGroupsIsTakenOnceAsADewPointPlug) {
  order(plug_page({plug_b}, {plug_a, plug_b, " ca:00:00:00:00:0a "}));
  EXPECT_FALSE(action_ble_config_apply("r9", nlohmann::ordered_json::object()));
  EXPECT_THAT(addresses(*liste_sem6000_tp_devices.get()), ElementsAre(std::string(plug_b) + "/" + plug_pin + "/"));
  EXPECT_THAT(addresses(*liste_sem6000_devices.get()), ElementsAre(std::string(plug_a) + "/" + plug_pin + "/"));
  EXPECT_TRUE(ble_sensor_tp_detect);
  EXPECT_TRUE(ble_sensor_detect);
  EXPECT_EQ(readfile_sem6000().active.size(), 3u) << "the device file keeps what the page said";
}

// A PIN reset that fails, the plug refusing the new PIN or the reset, and one that goes through:
// the plug was switched off for it, the Standard group's switch-on stood pending from before that
// switch-off (so that no sample taken meanwhile counts), and once the worker has carried out what
// the plug set queued, every plug in a group is as its group wants it again; the plug that came
// through is passive and off. The same when the device file cannot be written, which keeps the
// plug set as it was.
TEST_F(PlugGroupChanges, APlugOffForItsPinResetFollowsItsGroupAgain) {
  struct Case {
    const char* name;
    std::function<void(FakeSem6000::Model&)> plug;
    bool alarm;
    bool b_dew_point;  // else a Standard plug beside A
    bool write_fails;
    bool b_on;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"a Standard plug refuses the new PIN", [](FakeSem6000::Model& m) { m.refuses_pin_change = true; }, false, false,
       false, true, "Setzen neuer PIN für CA:00:00:00:00:0B fehlgeschlagen (status=10)"},
      {"a Standard plug refuses the reset", [](FakeSem6000::Model& m) { m.refuses_reset = true; }, false, false, false,
       true, "Reset auf Werks-PIN für CA:00:00:00:00:0B fehlgeschlagen (status=30)"},
      {"a Standard plug takes its new PIN", [](FakeSem6000::Model&) {}, false, false, false, false,
       "Gerät CA:00:00:00:00:0B in Gruppe 'Passive Geräte' verschoben"},
      {"a dew-point plug refuses the reset during an alarm", [](FakeSem6000::Model& m) { m.refuses_reset = true; },
       true, true, false, true, "Reset auf Werks-PIN für CA:00:00:00:00:0B fehlgeschlagen (status=30)"},
      {"a Standard plug refuses the reset, and the device file cannot be written",
       [](FakeSem6000::Model& m) { m.refuses_reset = true; }, false, false, true, true,
       "Reset auf Werks-PIN für CA:00:00:00:00:0B fehlgeschlagen (status=30)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.ble().plug(plug_b)->change([&](FakeSem6000::Model& m) {
      m = FakeSem6000::Model{};
      m.pin = plug_pin;
      c.plug(m);
    });
    relais_status = true;
    taupunkt_alarm = c.alarm;
    const std::vector<std::string> tp = c.b_dew_point ? std::vector<std::string>{plug_b} : std::vector<std::string>{};
    const std::vector<std::string> standard =
        c.b_dew_point ? std::vector<std::string>{plug_a} : std::vector<std::string>{plug_a, plug_b};
    groups_before(tp, standard);
    ASSERT_TRUE(relay(plug_b));
    order(plug_page(tp, standard, {}, plug_b));
    if (c.write_fails) {
      root.fs().fail_rename_to(root.path(device_file), EIO);
    }
    const std::size_t from = verbose().size();

    if (c.write_fails) {
      EXPECT_ANY_THROW(action_ble_config_apply("r10", nlohmann::ordered_json::object()));
    } else {
      EXPECT_FALSE(action_ble_config_apply("r10", nlohmann::ordered_json::object()));
    }
    const std::string log = verbose_since(from);
    EXPECT_TRUE(holds(log, c.line)) << log;
    if (!c.b_dew_point) {
      EXPECT_TRUE(in_order(log, {"[Standard BLE Schaltung] : Einschalten angefordert",
                                 "(vor PIN-Reset) ausgeschaltet und verifiziert"}));
      EXPECT_EQ(standard_ble_switch_snapshot().state, "pending");
    }
    carry_out_orders();

    EXPECT_TRUE(relay(plug_a));
    EXPECT_EQ(relay(plug_b), c.b_on);
    EXPECT_EQ(standard_ble_switch_snapshot().state, "confirmed");
  }
}

}  // namespace
}  // namespace damvex
