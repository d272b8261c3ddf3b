/*
 * Runs init_leistungsmessung_startup against fake plugs and checks how the start settles on a way
 * to measure power. With setting 11 at 6000 an answering converter comes first, then the plugs in
 * the device file, then a single first search, and if none yields a meter the setting drops to 0
 * and the device runs as a room monitor. The outcome is read from process-wide state such as the
 * two plug lists and the detect flags, and from the boot log, queued mails and files. Each test
 * has to put its plugs and device file in place before it calls the start function. The last two
 * tests call the lost-plug check and the BLE loop start directly.
 */
#include "plugs/plug_startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/mail/config_save.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/process/stop_request.hpp"
#include "foundation/settings/settings.hpp"
#include "platform/fake/fake_ads1015.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/plug_registry.hpp"
#include "plugs/plug_switching.hpp"
#include "plugs/sem6000_fixture.hpp"
#include "support/mime_reader.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::plug_pin;

constexpr const char* startup_plug_a = "C9:00:00:00:00:0A";
constexpr const char* startup_plug_b = "C9:00:00:00:00:0B";
constexpr const char* startup_plug_c = "C9:00:00:00:00:0C";

// The power set-up of the start against fake plugs through a real BLE loop, in event time, with a
// working adapter hci0 behind the scripted tools.
class PlugStartup : public testing::Sem6000Test {
 protected:
  // The flags, plug lists and BLE loop are globals that outlive a single test, so they are put
  // into a known state here. Both plug lists start empty, which means an address found in them
  // later was put there by the start under test. Setting 11 is 6000, the value that lets the start
  // use plugs; tests that need another mode change it afterwards.
  PlugStartup() {
    ble_normal_operations_blocked.clear();
    unset_letzte_mail_gesendet();
    mail_device();
    ble_loop.set(std::make_shared<BleLoop>(ble_stop_event));
    liste_sem6000_devices.set({});
    liste_sem6000_tp_devices.set({});
    setting_11(6000);
    // The device's settings file as the start read it; a save mails what changed against it.
    write_json_config("nomail");
  }
  void setting_11(int watt) {
    change_settings([watt](Settings& s) { s.leistungsaufnahme_entfeuchter_watt = watt; });
  }
  static BleDeviceInfo record(const std::string& address) { return testing::plug_record(address); }
  // The relay is on, which is why the log expectations for such a plug read "ON".
  FakeSem6000& present(const std::string& address) {
    return add_plug(address, [](FakeSem6000::Model& m) { m.relay = true; });
  }
  // The plug is known to the fake radio but does not advertise, so the start can look for it
  // without ever reaching it.
  FakeSem6000& absent(const std::string& address) {
    return add_plug(address, [](FakeSem6000::Model& m) { m.advertising = false; });
  }
  // Keeps the order of the list, so comparisons against the result check the order of the plugs as
  // well as their presence.
  std::vector<std::string> addresses(const Sem6000PlugList& list) {
    std::vector<std::string> out;
    for (const BleDeviceInfo& p : *list.get()) {
      out.push_back(p.address);
    }
    return out;
  }
  std::vector<testing::QueuedMail> mails() { return testing::queued_mails_of(root); }
  // Use it only for an address already added with present() or absent(), because the looked-up
  // plug is dereferenced directly.
  int connects(const std::string& address) { return root.ble().plug(address)->records().connect_attempts; }
};

TEST_F(PlugStartup, AnAnsweringConverterWinsOverThePlugs) {
  present(startup_plug_a);
  // The four lists are, in order, dew-point plugs, standard plugs, passive plugs and plugs without
  // communication. Plug A is a configured and reachable standard plug here, so only the converter
  // can be the reason that it is left alone.
  writefile_sem6000({}, {record(startup_plug_a)}, {}, {});
  root.i2c().add<FakeAds1015>();
  init_leistungsmessung_startup();
  EXPECT_TRUE(ad_sensor_detect.load());
  EXPECT_TRUE(addresses(liste_sem6000_devices).empty());
  EXPECT_EQ(connects(startup_plug_a), 0);
  EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 6000);
}

// With 175 W the power is a given number and needs no meter. Plug A is configured and would
// answer, yet the list stays empty, no connection is tried and not even bluetoothctl is run.
TEST_F(PlugStartup, AFixedPowerTouchesNoPlug) {
  present(startup_plug_a);
  writefile_sem6000({}, {record(startup_plug_a)}, {}, {});
  setting_11(175);
  init_leistungsmessung_startup();
  EXPECT_FALSE(ble_sensor_detect.load());
  EXPECT_TRUE(addresses(liste_sem6000_devices).empty());
  EXPECT_EQ(connects(startup_plug_a), 0);
  EXPECT_TRUE(root.runner().calls_of("bluetoothctl").empty());
  EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 175);
}

// Covers one of two standard plugs failing to answer. The start tries again, runs one recovery
// round and then goes on with the plug it has: the detect flag is true because A answers, while
// the communication status is false because B is missing. B stays in the list and setting 11 stays
// at 6000, so an outage at start does not change the configuration.
TEST_F(PlugStartup, AMissingPlugKeepsItsRoleAfterAForcedRecovery) {
  present(startup_plug_a);
  absent(startup_plug_b);
  writefile_sem6000({}, {record(startup_plug_a), record(startup_plug_b)}, {}, {});
  init_leistungsmessung_startup();
  EXPECT_EQ(addresses(liste_sem6000_devices), (std::vector<std::string>{startup_plug_a, startup_plug_b}));
  EXPECT_TRUE(ble_sensor_detect.load());
  EXPECT_FALSE(ble_communication_status.load());
  EXPECT_TRUE(logged("ble_recover start (iface=hci0, max_stage=6, force=True), Gerät: Start-Recovery Standard "
                     "C9:00:00:00:00:0B"));
  EXPECT_TRUE(logged("Runde 1/1, Ziel=Standard C9:00:00:00:00:0B; starte gestufte Adapter-Recovery"));
  // The counts are reachable plugs over configured plugs: A answers and B does not, giving 1/2,
  // and with no dew-point plug configured the other pair is 0/0.
  EXPECT_TRUE(logged("Runde 1 beendet, recovered=False, Standard verfügbar=1/2, TP verfügbar=0/0"));
  EXPECT_TRUE(logged("[BLE Startprüfung]: [Standard] C9:00:00:00:00:0A ON (OK)"));
  EXPECT_TRUE(logged("[BLE Startprüfung]: [Standard] C9:00:00:00:00:0B nicht erreichbar (Versuch 2/2)"));
  EXPECT_TRUE(logged("Ergebnis Standard verfügbar=1/2, TP verfügbar=0/0; Konfiguration unverändert"));
  EXPECT_FALSE(root.runner().calls_of("modprobe").empty()) << "the ladder did not reach stage 6";
  const std::vector<testing::QueuedMail> m = mails();
  // A fatal assertion, because m[0] is read next and must not be reached with an empty queue.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0].high);
  EXPECT_THAT(m[0].html, HasSubstr("Start-Recovery erfolglos; Rolle Standard bleibt erhalten"));
  EXPECT_THAT(m[0].html, HasSubstr("C9:00:00:00:00:0B"));
  EXPECT_THAT(bootlog(), HasSubstr(fold_verbose("BLE Startstatus: Standard 1/2 verfügbar, Taupunktzusatz 0/0 "
                                                "verfügbar. Fehlende Standardgeräte: [MAC:C9:00:00:00:00:0B")));
  EXPECT_THAT(bootlog(), HasSubstr("Konfigurierte Rollen bleiben erhalten."));
  EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 6000);
}

// A device file that names a plug in both groups (as the plug page may have saved it) starts
// with it as a dew-point plug only, as the plug set took it; each plug is checked once.
TEST_F(PlugStartup, APlugInBothGroupsOfTheDeviceFileStartsAsADewPointPlug) {
  present(startup_plug_a);
  present(startup_plug_b);
  // Plug B is in the dew-point list and in the standard list. The dew-point role wins, so the
  // standard group shrinks from two plugs to one and the boot log counts 1/1 for both groups.
  writefile_sem6000({record(startup_plug_b)}, {record(startup_plug_a), record(startup_plug_b)}, {}, {});
  init_leistungsmessung_startup();
  EXPECT_EQ(addresses(liste_sem6000_tp_devices), (std::vector<std::string>{startup_plug_b}));
  EXPECT_EQ(addresses(liste_sem6000_devices), (std::vector<std::string>{startup_plug_a}));
  EXPECT_TRUE(ble_sensor_detect.load());
  EXPECT_TRUE(ble_sensor_tp_detect.load());
  EXPECT_THAT(bootlog(), HasSubstr(fold_verbose("BLE Startstatus: Standard 1/1 verfügbar, Taupunktzusatz 1/1")));
  // Dropping the duplicate affects only the lists in memory; the standard group on disk still
  // holds both A and B.
  EXPECT_EQ(readfile_sem6000().active.size(), 2u) << "the device file stays as it was";
}

// No plug has an active role here, only one passive plug and two lost ones. A lost plug that
// answers moves to the passive group and gets no active role back, so the start still has no meter
// and falls back to room monitor operation.
TEST_F(PlugStartup, LostPlugsThatAnswerBecomePassiveAndTheDeviceARoomMonitor) {
  present(startup_plug_a);
  absent(startup_plug_b);
  writefile_sem6000({}, {}, {record(startup_plug_c)}, {record(startup_plug_a), record(startup_plug_b)});
  init_leistungsmessung_startup();
  const Sem6000DeviceFile file = readfile_sem6000();
  ASSERT_EQ(file.passive.size(), 2u);
  // C was already passive, so the recovered plug A is appended behind it at index 1.
  EXPECT_EQ(file.passive[1].address, startup_plug_a);
  ASSERT_EQ(file.nocommunication.size(), 1u);
  EXPECT_EQ(file.nocommunication[0].address, startup_plug_b);
  EXPECT_THAT(bootlog(), HasSubstr("{passiv}: wieder erreichbar (ON) -> nach passive verschoben"));
  EXPECT_THAT(bootlog(), HasSubstr("nocommunication-Pruefung beendet: nach passive verschoben=1, verbleibend "
                                   "nocommunication=1"));
  EXPECT_TRUE(logged("pruefe [C9:00:00:00:00:0B] aus nocommunication - weiterhin Fehler (final nach 3 Versuchen)"));
  // Room monitor: setting 11 saved as 0, with its explanation in the change mail.
  EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 0);
  const std::string text =
      "Keinen Leistungsmesser zur Ueberwachung des Luftentfeuchters erkannt. Der Betrieb erfolgt als Raummonitor.";
  EXPECT_EQ(root.read("/var/www/html/grafik_energie.deny"), text);
  EXPECT_THAT(bootlog(), HasSubstr("Bluetooth Konfiguration pruefen! Aktive Sensoren fuer Taupunktzuschaltung: keine"));
  const std::vector<testing::QueuedMail> m = mails();
  // The order matters for the indexes below: the high-priority mail about the recovered plug is
  // queued before the one about the changed setting.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m[0].high);
  EXPECT_THAT(m[0].html, HasSubstr("SEM-6000 wieder erreichbar"));
  EXPECT_THAT(m[0].html, HasSubstr("C9:00:00:00:00:0A"));
  EXPECT_THAT(m[1].html, HasSubstr("Umstellung auf Raummonitor"));
}

// No device file is written, so the start goes into its one-time search. The marker file it leaves
// behind is what stops a later start from searching again, even though that search found nothing.
TEST_F(PlugStartup, AFirstSearchThatFindsNothingSearchesNeverAgain) {
  init_leistungsmessung_startup();
  EXPECT_EQ(root.read("/var/www/html/sem6000_onetime.dat"), "Ersteinrichtung des Quarnivo erfolgt.");
  EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 0);
  EXPECT_THAT(bootlog(), HasSubstr("Ersteinrichtung: suche nach neuen Bluetooth Energiekosten-Messgeraeten."));
  const std::vector<testing::QueuedMail> m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_THAT(m[0].html, HasSubstr("Umstellung auf Raummonitor"));
  EXPECT_THAT(root.read("/var/www/html/damvex_config_json.dat"), HasSubstr("\"config_variable_011\""));
  // The owner sets plug mode again: no second search.
  setting_11(6000);
  init_leistungsmessung_startup();
  // The count is still 1 after the second start, and with no search to find a plug the setting
  // goes from 6000 back to 0.
  EXPECT_EQ(count_of(bootlog(), "Ersteinrichtung: suche"), 1);
  EXPECT_EQ(settings()->leistungsaufnahme_entfeuchter_watt, 0);
}

TEST_F(PlugStartup, AnEndRequestedDuringTheLostPlugCheckEndsTheProgram) {
  absent(startup_plug_a);
  std::vector<BleDeviceInfo> lost = {record(startup_plug_a)};
  std::vector<BleDeviceInfo> passive;
  // Set before the call, so the check has to notice the request ahead of its first attempt. It
  // leaves through a program exit with code 0, and the lost plug stays in its list because it was
  // never tested.
  shutdown_event.set();
  EXPECT_EQ(exit_code_of([&] { _check_nocomm_and_move_to_passive(lost, passive); }), 0);
  EXPECT_FALSE(logged("(Versuch 1/3)"));
  EXPECT_EQ(lost.size(), 1u);
}

TEST_F(PlugStartup, TheBleLoopStartsOnlyOnAnOkStatus) {
  // The fixture has already started a loop; it is stopped and removed so that the test begins
  // without one.
  ble_loop.get()->stop(8.0);
  ble_loop.set(nullptr);
  EXPECT_FALSE(init_ble_loop_if_possible("unblock: Bluetooth nach unblock weiterhin geblockt"));
  EXPECT_TRUE(logged("[ble init]: übersprungen, OS-Status: unblock: Bluetooth nach unblock weiterhin geblockt"));
  EXPECT_EQ(ble_loop.get(), nullptr);
  const BleDeviceInfo a = record(startup_plug_a);
  // Without a loop a status query reports an error in its result, so callers must look at the
  // error field first.
  EXPECT_TRUE(ble_device_status(&a).error);
  EXPECT_TRUE(init_ble_loop_if_possible("OK"));
  EXPECT_TRUE(logged("[ble loop]: gestartet und bereit"));
  EXPECT_NE(ble_loop.get(), nullptr);
}

}  // namespace
}  // namespace damvex
