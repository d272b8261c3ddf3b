/*
 * Exercises the far end of the BLE recovery: when a failed last stage may reboot the device, and
 * how a marker file holds the next reboot back for six hours. Some tests call the recovery policy
 * directly with count 12; others reach it through the status check or the polling thread, where
 * the error count climbs by itself. A restart is played by resetting the in-memory state while the
 * files under the test root stay, so the marker alone carries the lock across. Results are read
 * from recorded commands, logs, files and queued mails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/climate/climate_alarms.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/process/threads.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_startup.hpp"
#include "plugs/ble_recovery.hpp"
#include "plugs/plug_error_mail.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/plug_switching.hpp"
#include "plugs/sem6000_fixture.hpp"
#include "tank/tank_services.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;
using testing::plug_pin;

constexpr const char* reboot_plug_a = "C8:00:00:00:00:0A";
constexpr const char* reboot_plug_b = "C8:00:00:00:00:0B";
constexpr const char* reboot_plug_c = "C8:00:00:00:00:0C";
constexpr const char* marker = "/var/www/html/ble_recovery_reboot.dat";
constexpr const char* reboot_alive = "/var/www/html/reboot_alive.dat";
constexpr const char* energy_reason = "Reboot nach Leistungsmessung, Bluetooth liefert keine Ergebnisse";
constexpr const char* held_back =
    "Leistungsmessung [C8:00:00:00:00:0A]: Recover fehlgeschlagen, Neustart unterdrueckt (6-Stunden-Sperre aktiv)";
constexpr const char* rebooting = "Leistungsmessung [C8:00:00:00:00:0A]: Recover fehlgeschlagen, Geraet wird neu gestartet";

// The recovery's reboot and its lock, with plugs that are simply gone: a working adapter, a plug
// that does not advertise, the real BLE loop and the real polling thread in event time.
class BleRecoveryReboot : public testing::Sem6000Test {
 protected:
  BleRecoveryReboot() {
    unset_letzte_mail_gesendet();
    mail_device();
    relais_status = false;
    taupunkt_alarm = false;
    tankmessung_wartungsmodus = false;
    ble_communication_status = true;
    fresh_program_state();
  }

  // What a restart leaves: only the files. The stop sequence of the last reboot is undone.
  void fresh_program_state() {
    orderly_shutdown_complete = false;
    ausfuehrung_hauptprogramm = true;
    ble_stop_event.clear();
    ble_normal_operations_blocked.clear();
    ble_recovery_stop_event.clear();
    // The old loop is stopped before its successor is installed, so that two loops do not work on
    // the same plugs.
    if (const std::shared_ptr<BleLoop> old = ble_loop.get()) {
      old->stop(8.0);
    }
    ble_loop.set(std::make_shared<BleLoop>(ble_stop_event));
    // The error count and the stage and mail histories live in memory, so a restart loses them.
    // The marker is deliberately left alone here; a test that wants no lock has to remove the file
    // itself.
    ble_energymeter_error_count = 0;
    ble_leistung_status_thread_started_monotonic = -1.0;
    _ble_stage1_clear("ble_recover_stage1::hci0");
    _ble_stage6_clear();
    _ble_device_error_mails_clear();
  }

  static BleDeviceInfo record(const std::string& address) { return testing::plug_record(address); }
  FakeSem6000& absent_plug(const std::string& address) {
    return add_plug(address, [](FakeSem6000::Model& m) { m.advertising = false; });
  }
  void standard_plugs(const std::vector<std::string>& addresses) {
    std::vector<BleDeviceInfo> list;
    for (const std::string& a : addresses) {
      list.push_back(record(a));
    }
    liste_sem6000_devices.set(list);
    ble_sensor_detect = true;
  }

  // Runs the policy at count 12 and returns the exit code if it ended the program, or nullopt if
  // it came back. On a reboot the assignment to outcome is skipped, so last_outcome then holds a
  // default value and means something only together with nullopt.
  std::optional<int> energy_policy_12() {
    const BleDeviceInfo dev = record(reboot_plug_a);
    std::optional<int> code;
    BleRecoverOutcome outcome;
    code = exit_code_of([&] {
      outcome = _ble_maybe_recover(12, &dev, reboot_plug_a, "Leistungsmessung", "BLE ", dateiname_reboot_alive(),
                                   energy_reason, "Leistungsmessung", {{4, {1, false}}, {6, {2, false}}});
    });
    last_outcome = outcome;
    return code;
  }
  // A reboot shows up as a recorded systemd-run call. The number runs over the whole test, so a
  // check inside a loop compares it with the value before.
  int reboots() { return static_cast<int>(root.runner().calls_of("systemd-run").size()); }

  void set_age(const std::string& device_path, double age_s) { root.set_age(device_path, age_s); }

  std::unique_ptr<Background> start_polling() {
    return in_background("ble_leistung_status_thread", [] {
      set_current_thread_name("ble_leistung_status_thread");
      ble_leistung_status_thread();
    });
  }
  // Both signals go out before finish, because the polling thread has to see them to come to its
  // end.
  void end_polling(Background& thread) {
    ausfuehrung_hauptprogramm = false;
    ble_stop_event.set();
    finish(thread);
  }
  // Looks before each sleep and once more after the last, so a condition met in the final step
  // still counts: with limit 10 and step 5 it looks at 0, 5 and 10 s.
  template <class F>
  bool sleep_until(F done, double limit, double step = 1.0) {
    for (double waited = 0.0; waited < limit; waited += step) {
      if (done()) {
        return true;
      }
      sleep(step);
    }
    return done();
  }

  BleRecoverOutcome last_outcome;
};

TEST_F(BleRecoveryReboot, StageSixFailingAtTwelveRebootsAtMostOnceInSixHours) {
  absent_plug(reboot_plug_a);
  struct Case {
    const char* name;
    std::function<void()> marker_setup;
    bool reboots;
  };
  // A missing marker or one that has reached the full interval allows the reboot; in doubt it is
  // refused. A date in the future counts as locked, and so does the symlink, which points to
  // itself and therefore cannot be resolved. The last case sits at the limit, so the lock must end
  // there and not a step later.
  const std::vector<Case> cases = {
      {"no marker", [] {}, true},
      {"a marker an hour old",
       [this] {
         root.write(marker, "1\nfrueher\n");
         set_age(marker, 3600);
       },
       false},
      {"a marker dated in the future", [this] {
         root.write(marker, "1\nfrueher\n");
         set_age(marker, -86400);
       },
       false},
      {"a marker that cannot be evaluated",
       [this] { std::filesystem::create_symlink("ble_recovery_reboot.dat", root.path(marker)); }, false},
      {"a marker six hours old",
       [this] {
         root.write(marker, "1\nfrueher\n");
         set_age(marker, ble_recovery_reboot_min_interval_s);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_program_state();
    // remove deletes a symlink itself without following it, so the self-pointing link of one case
    // is gone before the next.
    std::filesystem::remove(root.path(marker));
    std::filesystem::remove(root.path(reboot_alive));
    c.marker_setup();
    const int reboots_before = reboots();
    // The logs grow from case to case; the lengths taken here cut out the text of this case, or an
    // earlier reboot line would satisfy a later check.
    const std::size_t verbose_before = verbose().size();
    const std::size_t bootlog_before = bootlog().size();
    const std::optional<int> code = energy_policy_12();
    const std::string v = verbose().substr(verbose_before);
    const std::string b = bootlog().substr(bootlog_before);
    EXPECT_EQ(reboots(), reboots_before + (c.reboots ? 1 : 0));
    if (c.reboots) {
      EXPECT_EQ(code, 0);
      EXPECT_THAT(v, HasSubstr(rebooting));
      EXPECT_THAT(b, HasSubstr(rebooting));
      EXPECT_EQ(root.read(reboot_alive), std::string(energy_reason) + "\n");
      const std::string m = root.read(marker);
      EXPECT_THAT(m, ::testing::EndsWith(std::string("\n") + energy_reason + "\n"));
      // rfind with position 0 is a starts-with test. The prepared markers begin with "1" on a line
      // of its own, so a marker that still does is the old one.
      EXPECT_NE(m.rfind("1\n", 0), 0u) << "the marker was not rewritten";
    } else {
      EXPECT_EQ(code, std::nullopt);
      // The first flag is true although the recovery failed: it says that one was run. The last
      // one asks the caller to hold its count.
      EXPECT_EQ(last_outcome, (BleRecoverOutcome{true, false, true}));
      EXPECT_THAT(v, HasSubstr(held_back));
      EXPECT_THAT(b, HasSubstr(held_back));
      EXPECT_FALSE(root.exists(reboot_alive));
    }
  }
  EXPECT_TRUE(logged("[Leistungsmessung]: Reboot-Sperrdatei nicht auswertbar: "));
}

TEST_F(BleRecoveryReboot, AMarkerThatCannotBeWrittenMeansNoReboot) {
  absent_plug(reboot_plug_a);
  // The marker path is a directory with something in it, aged to twice the interval. By age the
  // reboot would be allowed, so the failed write alone must refuse it: a reboot without a marker
  // would leave the next start no trace of it.
  std::filesystem::create_directories(root.path(marker) + "/x");
  set_age(marker, 2 * ble_recovery_reboot_min_interval_s);
  root.fs().fail_rename_to(root.path(marker), EIO);
  EXPECT_EQ(energy_policy_12(), std::nullopt);
  EXPECT_EQ(last_outcome, (BleRecoverOutcome{true, false, true}));
  EXPECT_TRUE(logged("[Leistungsmessung]: Reboot-Sperrmarker konnte nicht geschrieben werden: "));
  EXPECT_TRUE(logged(held_back));
  EXPECT_EQ(reboots(), 0);
}

TEST_F(BleRecoveryReboot, AStageSixThatHelpsRebootsNothing) {
  add_plug(reboot_plug_a, [](FakeSem6000::Model& m) { m.relay = true; });
  EXPECT_EQ(energy_policy_12(), std::nullopt);
  // Count 12 asks for stage 6, but the ladder starts at stage 1 and ends there because the plug
  // answers. Neither a reboot nor a held count follows.
  EXPECT_EQ(last_outcome, (BleRecoverOutcome{true, false, false}));
  EXPECT_TRUE(logged("[Status BLE Messgeraet]: OK nach Stage 1 (bluetoothctl), Gerät: C8:00:00:00:00:0A"));
  EXPECT_FALSE(root.exists(marker));
  EXPECT_EQ(reboots(), 0);
}

// Three plugs that never answer: each check runs at most one recovery, and the reboot ends it.
TEST_F(BleRecoveryReboot, AStatusCheckRunsOneRecoveryAndARebootEndsIt) {
  for (const char* a : {reboot_plug_a, reboot_plug_b, reboot_plug_c}) {
    absent_plug(a);
  }
  standard_plugs({reboot_plug_a, reboot_plug_b, reboot_plug_c});
  std::optional<int> code;
  // Each check adds one error per absent plug: 1 to 3, 4 to 6, 7 to 9, 10 to 12. The fifth starts
  // at 13, so count 12 passed without a reboot.
  for (int check = 1; check <= 5 && !code; ++check) {
    SCOPED_TRACE(check);
    const std::size_t before = verbose().size();
    code = exit_code_of([] { _check_status_standard(); });
    const std::string v = verbose().substr(before);
    EXPECT_LE(count_of(v, " START ["), 1) << v;
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(reboots(), 1);
  // The fifth check rebooted at its first plug (count 13) and read no other.
  EXPECT_EQ(count_of(verbose(), "pruefe [C8:00:00:00:00:0A] - Fehler"), 5);
  EXPECT_EQ(count_of(verbose(), "pruefe [C8:00:00:00:00:0B] - Fehler"), 4);
  EXPECT_TRUE(logged("[Bluetooth-Check]: BLE recover stage6 START [C8:00:00:00:00:0A] (iface=hci0)"));
  EXPECT_TRUE(logged("Bluetooth-Check [C8:00:00:00:00:0A]: Recover fehlgeschlagen, Geraet wird neu gestartet"));
  EXPECT_EQ(root.read(reboot_alive), "Reboot nach Bluetooth-Check, Bluetooth liefert keine Ergebnisse\n");
}

// One dehumidifier plug that is not there while the relay is wanted on: the first start reboots
// once after the twelfth failed poll, and the start after that reboot holds back, for good: the
// count stays at its top, the module reload runs once, and the owner hears of it once an hour.
TEST_F(BleRecoveryReboot, OneMissingPlugRebootsOnceAndNotAfterTheRestart) {
  absent_plug(reboot_plug_a);
  standard_plugs({reboot_plug_a});
  relais_status = true;
  auto thread = start_polling();
  // No stop signal is needed here: the reboot ends the program from inside the polling thread,
  // which shows as the ProcessEnded error below.
  finish(*thread);
  EXPECT_EQ(thread->error, "damvex::ProcessEnded") << thread->what;
  EXPECT_EQ(reboots(), 1);
  EXPECT_EQ(root.runner().exits(), std::vector<int>{0});
  EXPECT_EQ(root.read(reboot_alive), std::string(energy_reason) + "\n");
  EXPECT_THAT(root.read(marker), HasSubstr(energy_reason));
  EXPECT_TRUE(logged("Fehlerzähler: 12"));
  EXPECT_FALSE(logged("Fehlerzähler: 13"));
  EXPECT_TRUE(logged(rebooting));

  // The restart: the start-up has taken the reason; the marker, as the device dates it, stays.
  std::filesystem::remove(root.path(reboot_alive));
  set_age(marker, 1.0);
  fresh_program_state();
  const std::size_t before = verbose().size();
  const std::size_t mails_before = root.queued_mails().size();
  const double started = now();
  thread = start_polling();
  ASSERT_TRUE(sleep_until([&] { return verbose().find(held_back, before) != std::string::npos; }, 6 * 3600.0, 5.0));
  // Splits the new log at the moment the reboot was refused; what follows must show a count that
  // neither starts again nor grows.
  const std::size_t held_at = verbose().find(held_back, before);
  // Fills the run up to three hours in all: if the refusal came after one hour, two more are
  // slept.
  sleep(3 * 3600.0 - (now() - started));
  end_polling(*thread);
  const std::string since = verbose().substr(before);
  const auto count = [](const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(reboots(), 1);
  EXPECT_FALSE(root.exists(reboot_alive));
  // The line break in the search text keeps "Fehlerzähler: 1" from matching the start of
  // "Fehlerzähler: 12", which is expected here many times.
  EXPECT_EQ(verbose().find(fold_verbose("Fehlerzähler: 1") + "\n", held_at), std::string::npos)
      << "the count started again";
  EXPECT_EQ(count(since, fold_verbose("Fehlerzähler: 13")), 0);
  // Guards the checks around it: without ongoing failed polls, the missing reboots and recoveries
  // would prove nothing.
  EXPECT_GT(count(verbose().substr(held_at), fold_verbose("Fehlerzähler: 12")), 10) << "the polls went on failing";
  EXPECT_EQ(count(since, "recover stage6 START"), 1);
  EXPECT_EQ(count(since, held_back), 1) << "held back once, then no reboot was asked for again";
  const std::vector<std::string> mails = root.queued_mails();
  // Queued mails from the first run are still there, so only those past mails_before belong to the
  // restarted program. One an hour gives at most 3.
  const std::vector<std::string> restarted(mails.begin() + static_cast<long>(mails_before), mails.end());
  EXPECT_GE(restarted.size(), 1u);
  EXPECT_LE(restarted.size(), 3u) << "mails in three hours";
  int high = 0;
  // This count covers both runs. The restart cleared the mail history, so each run may send one
  // urgent mail, 2 together.
  for (const testing::QueuedMail& q : testing::queued_mails_of(root)) {
    high += q.high ? 1 : 0;
  }
  EXPECT_LE(high, 2) << "high only the first time, in each run";
}

// Two dehumidifier plugs, one of them gone: the healthy one sets the count back every pass, and
// the missing one's retries add nothing, so no pass power-cycles the working adapter.
TEST_F(BleRecoveryReboot, OneMissingPlugOfTwoNeverStartsARecovery) {
  absent_plug(reboot_plug_a);
  add_plug(reboot_plug_b, [](FakeSem6000::Model& m) {
    m.relay = true;
    m.milliwatt = 300000;
  });
  standard_plugs({reboot_plug_a, reboot_plug_b});
  relais_status = true;
  // Drops the calls made during set-up, so that the tool check at the end speaks about the passes
  // alone.
  root.runner().clear_calls();
  // Twenty passes are enough to tell: if the missing plug added one error per pass, the count
  // would go beyond 12 and a recovery would have run.
  for (int pass = 0; pass < 20; ++pass) {
    _poll_standard_devices();
    sleep(15.0);
  }
  EXPECT_FALSE(logged("Fehlerzähler: 2")) << verbose();
  EXPECT_TRUE(logged("Fehlerzähler: 1"));
  // The healthy plug reports 300000 mW, stored as 300 W; its missing neighbour must not spoil that
  // value.
  EXPECT_EQ(messung_leistungsaufnahme_ble.load(), 300);
  for (const char* tool : {"bluetoothctl", "btmgmt", "hciconfig", "rfkill", "systemctl", "modprobe"}) {
    EXPECT_TRUE(root.runner().calls_of(tool).empty()) << tool;
  }
}

}  // namespace
}  // namespace damvex
