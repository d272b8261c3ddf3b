/*
 * Pins down how the BLE recovery picks its stage and climbs. A policy turns an error count into a
 * strongest stage, a mail and possibly a reboot; below it a ladder runs the stages from the
 * mildest upwards until a health test passes or a stop comes in. The tests script the system
 * tools, take the adapter away by deleting its sysfs folder, and tell from the recorded commands
 * and the log which stages ran. Histories, stop events and the guard are process-wide, so cases
 * reset what would reach into the next. Waiting happens on the test's event clock.
 */
#include "plugs/ble_recovery.hpp"
#include "plugs/plug_error_mail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/mail/mail_queue.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "plugs/ble_adapter_ladder.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_stop.hpp"
#include "plugs/plug_switching.hpp"
#include "plugs/plug_startup.hpp"
#include "network/radio_lock.hpp"
#include "plugs/sem6000_fixture.hpp"
#include "support/mime_reader.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::plug_pin;

constexpr const char* recovery_plug_a = "C7:00:00:00:00:0A";
// The stage 1 history is kept under this key, per interface. Tests clear it wherever repeated
// calls must not add up to an escalation.
constexpr const char* stage1_key = "ble_recover_stage1::hci0";
constexpr const char* energy_reboot_reason = "Reboot nach Leistungsmessung, Bluetooth liefert keine Ergebnisse";
// Replaces single steps of the default table, keyed by the count: at 4 stage 1 instead of 2, at 6
// stage 2 instead of 1, both without a mail.
const BleRecoverStageOverrides energy_overrides = {{4, {1, false}}, {6, {2, false}}};

// The ladder and the policy against the scripted Bluetooth tools, in event time; a plug record's
// test goes through the real BLE loop to a fake plug.
class BleRecoveryTest : public testing::Sem6000Test {
 protected:
  BleRecoveryTest() {
    ble_normal_operations_blocked.clear();
    unset_letzte_mail_gesendet();
    mail_device();
    ble_loop.set(std::make_shared<BleLoop>(ble_stop_event));
    _ble_stage1_clear(stage1_key);
    add_plug(recovery_plug_a, [](FakeSem6000::Model& m) { m.relay = true; });
  }

  static BleDeviceInfo record() { return testing::plug_record(recovery_plug_a); }

  // The adapter disappears: every health test fails before it runs a tool.
  void adapter_gone() { std::filesystem::remove_all(root.path("/sys/class/bluetooth/hci0")); }
  void adapter_back() { std::filesystem::create_directories(root.path("/sys/class/bluetooth/hci0")); }

  // A call as the program's base name and its arguments.
  static std::string line_of(const FakeProcesses::Call& c) {
    std::vector<std::string> words = c.args();
    words.insert(words.begin(), c.program());
    return join(words, " ");
  }
  // The repair commands recorded, as lines of words, without the health and unit probes.
  std::vector<std::string> repairs() {
    std::vector<std::string> out;
    for (const FakeProcesses::Call& c : root.runner().calls()) {
      const std::vector<std::string> args = c.args();
      const std::string p = c.program();
      // Probes only read. The number of arguments tells them apart for hciconfig: "hciconfig hci0"
      // asks for the state, while "hciconfig hci0 down" has two arguments and counts as a repair.
      const bool probe = (p == "hciconfig" && args.size() == 1) || (p == "bluetoothctl" && args == std::vector<std::string>{"show"}) ||
                         (p == "btmgmt" && !args.empty() && args.back() == "info") ||
                         (p == "systemctl" && !args.empty() && args[0] == "show");
      if (!probe && (p == "hciconfig" || p == "bluetoothctl" || p == "btmgmt" || p == "rfkill" || p == "systemctl" ||
                     p == "modprobe")) {
        out.push_back(line_of(c));
      }
    }
    return out;
  }
  static bool has(const std::vector<std::string>& lines, std::string_view part) {
    for (const std::string& l : lines) {
      if (l.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // The strongest stage whose own command ran; 0 for none.
  int highest_stage() {
    // A ladder that reaches stage 4 leaves the commands of the milder stages in the list as well,
    // so the search goes from the strongest down and the first hit wins. Each stage is known by a
    // command that no stronger one is mistaken for.
    const std::vector<std::string> r = repairs();
    if (has(r, "modprobe")) return 6;
    if (has(r, "systemctl kill")) return 5;
    if (has(r, "systemctl reset-failed")) return 4;
    if (has(r, "systemctl restart bluetooth.service")) return 3;
    if (has(r, "rfkill unblock")) return 2;
    if (has(r, "bluetoothctl power")) return 1;
    return 0;
  }

  BleRecoverOutcome energy_policy(int cnt, const BleRecoverStageOverrides& overrides = energy_overrides) {
    const BleDeviceInfo dev = record();
    return _ble_maybe_recover(cnt, &dev, recovery_plug_a, "Leistungsmessung", "BLE ", dateiname_reboot_alive(),
                              energy_reboot_reason, "Leistungsmessung", overrides);
  }

  struct Mail {
    bool high;
    std::string action;
  };
  // Priority and action row of every queued mail.
  std::vector<Mail> mails() {
    std::vector<Mail> out;
    for (const testing::QueuedMail& q : testing::queued_mails_of(root)) {
      const std::string head = "<tr><td>Aktion:</td><td align=\"right\">";
      const std::size_t at = q.html.find(head);
      // A mail without this row gives an empty action: from then stands at the end of the text,
      // where substr returns nothing instead of throwing.
      const std::size_t from = at == std::string::npos ? q.html.size() : at + head.size();
      out.push_back({q.high, q.html.substr(from, q.html.find("</td>", from) - from)});
    }
    return out;
  }

  void set_age(const std::string& device_path, double age_s) { root.set_age(device_path, age_s); }

  // The ladder logs under this prefix, the policy above it under the name its caller passed, such
  // as "[Leistungsmessung]". Checks on policy lines therefore use logged directly.
  bool logged_ladder(std::string_view rest) const { return logged("[Status BLE Messgeraet]: " + std::string(rest)); }
};

TEST_F(BleRecoveryTest, ThePolicyTurnsTheCountIntoAStageAndAMail) {
  struct Case {
    int cnt;
    bool overrides;
    int stage;
    bool mail;
  };
  // Count 13 comes after the stage 6 of count 12: the lock period's one module reload ran already.
  const std::vector<Case> cases = {
      {1, false, 0, false},  {2, false, 1, false}, {3, false, 0, false},  {4, false, 2, true},  {5, false, 0, false},
      {6, false, 1, false},  {7, false, 0, false}, {8, false, 4, true},   {9, false, 0, false}, {10, false, 1, false},
      {11, false, 0, false}, {12, false, 6, true}, {13, false, 0, true},  {4, true, 1, false},  {6, true, 2, false},
  };
  // With the adapter gone no health test passes, so the ladder climbs to the top stage it was
  // given. That is what makes highest_stage equal to the stage the policy chose.
  adapter_gone();
  // A reboot an hour ago holds the reboot of counts 12 and 13 back.
  root.write("/var/www/html/ble_recovery_reboot.dat", "1\nfrueher\n");
  set_age("/var/www/html/ble_recovery_reboot.dat", 3600);
  for (const Case& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.cnt) + (c.overrides ? " with overrides" : ""));
    root.runner().clear_calls();
    // Several cases run stage 1 within a short time. Without this the third would be escalated to
    // stage 4 and the table would no longer show the policy's own choice.
    _ble_stage1_clear(stage1_key);
    // One plug's mails go out once an hour: each case after the one before.
    _ble_device_error_mails_clear();
    // The queue keeps the mails of earlier cases, so the check is on the growth, by one or by
    // none.
    const std::size_t mails_before = mails().size();
    const BleRecoverOutcome outcome = energy_policy(c.cnt, c.overrides ? energy_overrides : BleRecoverStageOverrides{});
    EXPECT_EQ(highest_stage(), c.stage) << join(repairs(), "\n");
    EXPECT_EQ(outcome.recovered, c.stage > 0);
    EXPECT_FALSE(outcome.rebooted);
    // From count 12 on the caller is asked to hold its count, also at 13, where no stage runs any
    // more.
    EXPECT_EQ(outcome.hold_count, c.cnt >= 12);
    const std::vector<Mail> m = mails();
    ASSERT_EQ(m.size(), mails_before + (c.mail ? 1 : 0));
    if (c.mail) {
      EXPECT_TRUE(m.back().high);
      EXPECT_EQ(m.back().action, "Leistungsmessung");
    }
  }
  EXPECT_TRUE(logged("[Leistungsmessung]: BLE recover stage6 SKIP (bereits in dieser Sperrzeit) [C7:00:00:00:00:0A]"));

  // Within the hour a plug's next mail is dropped; after it, it goes out, no longer pressing.
  const std::size_t mails_before = mails().size();
  // The last case cleared the mail history and sent nothing, so the first of these two calls is
  // the plug's first mail and goes out as high. The second falls within the hour and adds none.
  energy_policy(4, {});
  energy_policy(4, {});
  ASSERT_EQ(mails().size(), mails_before + 1);
  EXPECT_TRUE(mails().back().high);
  sleep(ble_device_error_mail_interval_s);
  energy_policy(4, {});
  ASSERT_EQ(mails().size(), mails_before + 2);
  EXPECT_FALSE(mails().back().high);
  EXPECT_TRUE(logged("[Leistungsmessung]: BLE recover stage4 START [C7:00:00:00:00:0A] (iface=hci0)"));
  EXPECT_TRUE(logged("[Leistungsmessung]: BLE recover stage4 DONE ok=False [C7:00:00:00:00:0A]"));
  EXPECT_TRUE(logged("Leistungsmessung [C7:00:00:00:00:0A]: Recover fehlgeschlagen, Neustart unterdrueckt "
                     "(6-Stunden-Sperre aktiv)"));
  // Counts 12 and 13 were among the cases, and the lock must have kept the program from ending.
  EXPECT_TRUE(root.runner().exits().empty());
}

TEST_F(BleRecoveryTest, ABusyGuardOrAClosedGateRunsNoStage) {
  auto holder = in_background("other", [] {
    // The other thread keeps the guard for 100 s. The one-second sleep below lets it take the
    // guard before the policy asks for it.
    std::lock_guard hold(_ble_recover_guard);
    platform().clock.sleep(100.0);
  });
  sleep(1.0);
  root.runner().clear_calls();
  // A skipped stage still sets the first flag, so a true there does not prove that a repair
  // command ran.
  EXPECT_EQ(energy_policy(2), (BleRecoverOutcome{true, false, false}));
  EXPECT_TRUE(logged("[Leistungsmessung]: BLE recover stage1 SKIP (guard aktiv) [C7:00:00:00:00:0A]"));
  EXPECT_TRUE(repairs().empty()) << join(repairs(), "\n");
  // The guard must be free again before the gate is tested, or a skip could come from the guard
  // instead.
  finish(*holder);

  // The stop is switching the plugs off: no stage may power-cycle the adapter under it.
  ble_normal_operations_blocked.set();
  for (int cnt : {2, 4, 8, 12}) {
    // A closed gate gives the default outcome with no stage, mail or reboot, even for counts 4, 8
    // and 12, which would otherwise send a mail.
    EXPECT_EQ(energy_policy(cnt, {}), BleRecoverOutcome{});
  }
  EXPECT_TRUE(repairs().empty());
  EXPECT_TRUE(mails().empty());
  EXPECT_TRUE(root.runner().exits().empty());
}

TEST_F(BleRecoveryTest, AHealthyAdapterEndsTheLadderBeforeAnyStage) {
  // As the connection set-up calls it: stage 2, no plug record, no force.
  EXPECT_TRUE(ble_recover(recovery_plug_a, bluetooth_interface.get(), 2, std::nullopt, 6.0, 2, false));
  EXPECT_TRUE(logged_ladder("ble_recover start (iface=hci0, max_stage=2, force=False), Gerät: C7:00:00:00:00:0A"));
  EXPECT_TRUE(logged_ladder("OK vor Recover (Gerät antwortet), Gerät: C7:00:00:00:00:0A"));
  EXPECT_TRUE(repairs().empty()) << join(repairs(), "\n");
  // Without a plug record the adapter's own state decides, so the radio must stay unused even
  // though a plug address is given as the name.
  EXPECT_EQ(radio.stats().attempts, 0) << "a device test ran";
}

TEST_F(BleRecoveryTest, StageOneFallsBackToBtmgmtOnlyWhenBluetoothctlFailedOrIsMissing) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool btmgmt;
  };
  // The set-ups are not undone and add up, so the order matters: the clean cycle has to come
  // first, before a failing reply is scripted.
  const std::vector<Case> cases = {
      {"a clean bluetoothctl cycle", [] {}, false},
      {"bluetoothctl power off fails",
       [this] { root.runner().on("bluetoothctl", {"power", "off"}, {.err = "org.bluez.Error.Busy", .rc = 1}); }, true},
      {"bluetoothctl missing", [this] { root.runner().set_missing("bluetoothctl"); }, true},
  };
  adapter_gone();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    root.runner().clear_calls();
    // Three forced stage 1 calls in a row would otherwise escalate on the last one, and commands
    // of higher stages would mix into the list.
    _ble_stage1_clear(stage1_key);
    EXPECT_FALSE(ble_recover("Test", "hci0", 1, std::nullopt, 6.0, 2, true));
    EXPECT_EQ(has(repairs(), "btmgmt -i hci0 power off"), c.btmgmt) << join(repairs(), "\n");
  }
  EXPECT_TRUE(logged_ladder("Recover-CMD failed rc=1: bluetoothctl power off | err=org.bluez.Error.Busy"));
  EXPECT_TRUE(logged_ladder("NOT OK nach Stage 1 (btmgmt fallback) (FAIL) – Recovery läuft weiter [Test]"));
}

TEST_F(BleRecoveryTest, TheThirdStageOneWithinTenMinutesClimbsToStageFour) {
  adapter_gone();
  // The calls start about 100 s apart, well inside the ten minutes. The first two stay at stage 1;
  // the third is raised to 4 although the caller asked for 1 each time.
  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE(call);
    root.runner().clear_calls();
    EXPECT_FALSE(ble_recover("Test", "hci0", 1, std::nullopt, 6.0, 2, true));
    EXPECT_EQ(highest_stage(), call < 3 ? 1 : 4);
    sleep(100.0);
  }
  EXPECT_TRUE(logged_ladder("Stage 1 AUTO-ESKALATION: 3x in 10 Min -> max_stage 1 -> 4 (iface=hci0), Gerät: Test"));

  // A success in between clears the history: the next call is the first again.
  adapter_back();
  // Force is off here, so the healthy adapter ends the ladder before stage 1. This call clears the
  // history and is not counted itself.
  EXPECT_TRUE(ble_recover("Test", "hci0", 1, std::nullopt, 6.0, 2, false));
  EXPECT_TRUE(logged_ladder("Stage 1 Eskalationszähler reset (bereits OK vor Recover) (iface=hci0), Gerät: Test"));
  adapter_gone();
  EXPECT_FALSE(ble_recover("Test", "hci0", 1, std::nullopt, 6.0, 2, true));
  // Two entries with #1: the first call of the loop and the one just made. Without the reset the
  // latter would have carried a higher number.
  EXPECT_EQ(count_logged("Stage 1 Zähler: Aufruf #1 in den letzten 10 Min"), 2) << verbose();

  // Calls older than 600 s no longer count.
  EXPECT_EQ(_ble_stage1_register_and_should_escalate("k").count, 1);
  sleep(601.0);
  EXPECT_EQ(_ble_stage1_register_and_should_escalate("k").count, 1);
  sleep(10.0);
  const Stage1Registration third = _ble_stage1_register_and_should_escalate("k");
  EXPECT_EQ(third.count, 2);
  EXPECT_FALSE(third.escalate);
}

TEST_F(BleRecoveryTest, TheModuleReloadTellsMissingFromBlockedModules) {
  adapter_gone();
  // The error text decides, not the exit code: three of these replies share code 1, yet two mean
  // the module was not there to unload and one that it is in use. A text of neither kind is logged
  // as a failure with its code.
  root.runner().on("modprobe", {"-r", "btbcm"}, {.err = "modprobe: FATAL: Module btbcm not found.", .rc = 1});
  root.runner().on("modprobe", {"-r", "btintel"}, {.err = "modprobe: FATAL: Module btintel is not currently loaded", .rc = 1});
  root.runner().on("modprobe", {"-r", "bluetooth"}, {.err = "modprobe: FATAL: Module bluetooth is in use.", .rc = 1});
  root.runner().on("modprobe", {"-r", "hci_uart"}, {.err = "rmmod: ERROR: weird", .rc = 2});
  std::map<std::string, double> at;
  root.runner().on_call([&](const FakeProcesses::Call& c) -> std::optional<FakeProcesses::Reply> {
    // Keeps the latest time per command line. Returning nullopt leaves the answer to the replies
    // scripted above.
    at[line_of(c)] = now();
    return std::nullopt;
  });
  EXPECT_FALSE(ble_recover("Test", "hci0", 6, std::nullopt, 6.0, 2, true));
  EXPECT_TRUE(logged_ladder("Stage 6 – unload skip (not loaded): btbcm"));
  EXPECT_TRUE(logged_ladder("Stage 6 – unload skip (not loaded): btintel"));
  EXPECT_TRUE(logged_ladder("Stage 6 – unloaded: btrtl"));
  EXPECT_TRUE(logged_ladder("Stage 6 – unload failed: hci_uart rc=2 | err=rmmod: ERROR: weird"));
  EXPECT_TRUE(logged_ladder("Stage 6 – unload blocked (in use): bluetooth | err=modprobe: FATAL: Module bluetooth is in use."));
  EXPECT_TRUE(logged_ladder("Stage 6 – loaded: btrtl"));
  // The interface never came: both hints, each after 2 s of looking.
  EXPECT_TRUE(logged_ladder("Stage 6 Hinweis: Interface hci0 nach modprobe noch nicht sichtbar (/sys/class/bluetooth/...). "
                            "Firmware-Latenz möglich. Gerät: Test"));
  EXPECT_TRUE(logged_ladder("Stage 6 Hinweis: Interface hci0 weiterhin nicht sichtbar nach hciuart/btattach. Gerät: Test"));
  // The gap between loading btrtl and asking for the hciuart service is the 2 s of looking for the
  // interface plus 0.4 s, measured on the event clock and therefore nearly exact.
  EXPECT_NEAR(at.at("systemctl show hciuart.service -p LoadState --no-pager") - at.at("modprobe btrtl"), 0.4 + 2.0, 1e-6);
  EXPECT_TRUE(logged_ladder("Stage 6 Hinweis: mind. ein Modul konnte nicht entladen werden (in use/busy). Eventuell ist "
                            "ein Neustart nötig. Gerät: Test"));
  const std::vector<std::string> r = repairs();
  ASSERT_FALSE(r.empty());
  // The service must be started at the end even though the interface never came back, or the
  // failed reload would leave Bluetooth switched off.
  EXPECT_EQ(r.back(), "systemctl start bluetooth.service");
}

TEST_F(BleRecoveryTest, WithoutModprobeStageSixRestartsTheServiceInstead) {
  adapter_gone();
  root.runner().set_missing("modprobe");
  int restarts = 0;
  root.runner().on_call([&](const FakeProcesses::Call& c) -> std::optional<FakeProcesses::Reply> {
    // Stages 3, 4 and 5 restart it once each; the fallback's restart brings the adapter back.
    if (line_of(c) == "systemctl restart bluetooth.service" && ++restarts == 4) {
      adapter_back();
    }
    return std::nullopt;
  });
  EXPECT_TRUE(ble_recover("Test", "hci0", 6, std::nullopt, 6.0, 2, true));
  EXPECT_TRUE(logged_ladder("Stage 6 SKIP – modprobe fehlt, Gerät: Test"));
  EXPECT_TRUE(logged_ladder("OK nach Stage 6 (Fallback restart), Gerät: Test"));
  EXPECT_TRUE(logged_ladder("Stage 6 – Stage-1 Eskalationszähler reset (Fallback success) (iface=hci0), Gerät: Test"));
}

TEST_F(BleRecoveryTest, AStopDuringStageThreeEndsTheLadderBeforeStageFour) {
  adapter_gone();
  root.runner().on_call([](const FakeProcesses::Call& c) -> std::optional<FakeProcesses::Reply> {
    // The stop arrives while stage 3's own command runs, so this stage has begun and the next one
    // has not.
    if (line_of(c) == "systemctl restart bluetooth.service") {
      ble_stop_event.set();
    }
    return std::nullopt;
  });
  // The ladder returns true although the adapter is still gone: ending on a stop is not reported
  // as a failure, so the result alone does not prove a working adapter.
  EXPECT_TRUE(ble_recover("Test", "hci0", 6, std::nullopt, 6.0, 2, true));
  EXPECT_FALSE(has(repairs(), "systemctl reset-failed")) << join(repairs(), "\n");
  EXPECT_FALSE(logged_ladder("Stage 4"));
}

// The stop's switch-off waits for a ladder under way: what its stage took down comes back, no
// further stage runs, and no adapter command follows the "off".
TEST_F(BleRecoveryTest, TheStopEndsARunningLadderBeforeItSwitchesThePlugsOff) {
  struct Case {
    const char* name;
    int max_stage;
    std::string stop_during;     // the command during which the stop begins
    std::string brought_back;    // what must run after it
    std::string not_after;       // what may not run after it
  };
  // Each stop command takes something down and its counterpart brings it back. The last column
  // names what the next step would have used: the btmgmt fallback, stage 3's service commands, or
  // the next module to unload.
  const std::vector<Case> cases = {
      {"power cycle", 1, "bluetoothctl power off", "bluetoothctl power on", "btmgmt"},
      {"interface down/up", 2, "hciconfig hci0 down", "hciconfig hci0 up", "systemctl"},
      {"module reload", 6, "modprobe -r btusb", "systemctl start bluetooth.service", "modprobe -r hci_uart"},
  };
  // Each repair command with whether the plug was still on when it ran.
  std::vector<std::pair<std::string, bool>> commands;
  // Set by the ladder's thread, polled by the test's.
  std::atomic<bool> stop_may_begin = false;
  const Case* current = nullptr;
  root.runner().on_call([&](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    const std::string line = line_of(call);
    const std::string p = call.program();
    if (p == "hciconfig" || p == "bluetoothctl" || p == "btmgmt" || p == "rfkill" || p == "systemctl" || p == "modprobe") {
      // Reading the relay at each command gives the order against the switch-off without comparing
      // times. Unlike repairs(), this list also holds the probes.
      commands.emplace_back(line, root.ble().plug(recovery_plug_a)->model().relay);
    }
    if (current != nullptr && line == current->stop_during) {
      stop_may_begin = true;
      // The command is stretched to 4 s, so the stop begins while the ladder is in the middle of
      // it and has something down.
      return FakeProcesses::Reply{.takes_s = 4.0};
    }
    return std::nullopt;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts as a running program again: stop flags down, adapter gone, plug on and
    // listed, and no commands left from the case before.
    ble_recovery_stop_event.clear();
    ble_normal_operations_blocked.clear();
    adapter_gone();
    root.ble().plug(recovery_plug_a)->change([](FakeSem6000::Model& m) { m.relay = true; });
    liste_sem6000_devices.set({record()});
    ble_sensor_detect = true;
    commands.clear();
    stop_may_begin = false;
    current = &c;
    bool ended = false;
    auto ladder = in_background("ladder", [&] { ended = ble_recover("Test", "hci0", c.max_stage, std::nullopt, 6.0, 2, true); });
    // Looks every 0.1 s, at most 6000 times, which is 600 s of event time. A ladder that does not
    // reach the command fails the assertion below instead of hanging the test.
    for (int i = 0; i < 6000 && !stop_may_begin; ++i) {
      sleep(0.1);
    }
    ASSERT_TRUE(stop_may_begin);
    // The gate closes before the switch-off, which then has to wait for the ladder: if it did not,
    // adapter commands would be recorded with the plug already off.
    ble_normal_operations_blocked.set();
    const auto [tp_off, standard_off] = switch_plugs_off_for_stop();
    EXPECT_EQ(standard_off, std::optional<bool>(true));
    finish(*ladder);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(root.ble().plug(recovery_plug_a)->model().relay);
    // One pass checks both rules from the stop command onwards. In the module case "systemctl
    // start bluetooth.service" must follow "modprobe -r btusb", and "modprobe -r hci_uart" may
    // not. Commands before the stop are free, as milder stages may have run them.
    bool after = false;
    bool back = false;
    for (const auto& [line, plug_on] : commands) {
      EXPECT_TRUE(plug_on) << line << " ran after the plug's off";
      after = after || line == c.stop_during;
      if (after && line == c.brought_back) {
        back = true;
      }
      if (after) {
        EXPECT_EQ(line.find(c.not_after), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(back) << c.brought_back;
  }
}

TEST_F(BleRecoveryTest, TheHealthTestReadsTheToolsAsTheyAnswer) {
  struct Case {
    const char* name;
    std::string hciconfig;
    std::string bluetoothctl;
    std::string btmgmt;
    bool healthy;
  };
  // One tool answers per case and the others return nothing, so the verdict comes from that tool.
  // One good answer is enough. For bluetoothctl a "Powered: yes" does not suffice without a
  // controller line.
  const std::vector<Case> cases = {
      {"hciconfig up", testing::hciconfig_up, "", "", true},
      {"hciconfig down", "hci0:\tType: Primary\n\tDOWN\n", "", "", false},
      {"bluetoothctl powered", "", "Controller B8:27:EB:00:00:01\n\tPowered: yes\n", "", true},
      {"bluetoothctl Powered: Yes", "", "Controller B8:27:EB:00:00:01\n\tPowered: Yes\n", "", true},
      {"bluetoothctl not powered", "", "Controller B8:27:EB:00:00:01\n\tPowered: no\n", "", false},
      {"bluetoothctl without a controller", "", "No default controller available\nPowered: yes\n", "", false},
      {"btmgmt settings in any case", "", "", "hci0:\tPrimary controller\n\tCurrent SETTINGS: powered\n", true},
      {"btmgmt without settings", "", "", "Invalid index\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.runner().on("hciconfig", {"hci0"}, {.out = c.hciconfig});
    root.runner().on("bluetoothctl", {"show"}, {.out = c.bluetoothctl});
    root.runner().on("btmgmt", {"-i", "hci0", "info"}, {.out = c.btmgmt});
    EXPECT_EQ(ble_adapter_healthy("hci0"), c.healthy);
  }
  // Healthy tools without the adapter's folder: not healthy.
  root.runner().on("hciconfig", {"hci0"}, {.out = testing::hciconfig_up});
  adapter_gone();
  EXPECT_FALSE(ble_adapter_healthy("hci0"));
  adapter_back();

  // With a plug record the plug decides; a radio busy for both tries leaves it open.
  const BleDeviceInfo dev = record();
  EXPECT_EQ(ble_health_state("hci0", &dev, 10.0, 2, recovery_plug_a), BleHealth::ok);
  EXPECT_NE(radio.last_info().find("BLE verify status C7:00:00:00:00:0A"), std::string::npos) << radio.last_info();
  // The scan holds the radio for 100 s, longer than both tries together, and the half second after
  // it lets the scan get there first.
  auto scan = in_background("wlan_scan_thread", [] {
    static Event stop;
    ASSERT_TRUE(radio.acquire("WLAN Umgebungsscan", 60.0, &stop));
    platform().clock.sleep(100.0);
    radio.release("WLAN Umgebungsscan");
  });
  sleep(0.5);
  const double start = now();
  // A busy radio says nothing about the plug, so the answer is unknown and not a failure.
  EXPECT_EQ(ble_health_state("hci0", &dev, 3.0, 2, recovery_plug_a), BleHealth::unknown);
  // Two tries of 3 s each with 0.4 s between them make 6.4 s: the test waits for the radio each
  // time but does not go beyond its tries.
  EXPECT_NEAR(now() - start, 3.0 + 0.4 + 3.0, 0.3);
  EXPECT_FALSE(logged("[BLE_CALL] Funk belegt – skip: BLE verify status")) << verbose();
  finish(*scan);
}

TEST_F(BleRecoveryTest, TheRepairToolsRunInTheCLocale) {
  adapter_gone();
  // Stage 2 is the one that calls rfkill, so the ladder has to go at least that far.
  EXPECT_FALSE(ble_recover("Test", "hci0", 2, std::nullopt, 6.0, 2, true));
  const std::vector<FakeProcesses::Call> rfkill = root.runner().calls_of("rfkill");
  ASSERT_FALSE(rfkill.empty());
  EXPECT_EQ(rfkill[0].args(), (std::vector<std::string>{"unblock", "bluetooth"}));
  // The ladder recognises replies by their English wording, for example "in use" from modprobe; a
  // translated message would not match. The C locale fixes the wording, and rfkill is the sample
  // checked here.
  EXPECT_EQ(rfkill[0].env_value("LC_ALL"), "C");
  EXPECT_EQ(rfkill[0].env_value("LANG"), "C");
}

}  // namespace
}  // namespace damvex
