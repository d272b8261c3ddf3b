/*
 * Drives the watchdog's check with a fake clock, command runner and file system, so hours pass
 * without waiting. The fixture advances the time, kicks heartbeats and calls pass(); an alarm then
 * shows as an exit code, a reason file, a queued mail, log lines and a recorded systemd-run call.
 * Two causes are kept apart: a main loop whose counter stands still and a thread without a
 * heartbeat. The last two tests run the whole thread body instead of single passes. Counter,
 * heartbeats, block and run flags are globals shared with the watchdog.
 */
#include "foundation/startup/system_watchdog.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "plugs/ble_worker.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/mime_reader.hpp"
#include "support/test_thread.hpp"

namespace damvex {
namespace {

// The watchdog started at 0 s of the test, every supervised thread alive unless a test says
// otherwise; `minute` is one pass of the watchdog 60 s after the previous one.
class SystemWatchdogTest : public testing::LifecycleTest {
 protected:
  // Members are initialised before this body runs, so started_ already holds the clock reading and
  // the watchdog's start time has the same zero as now().
  SystemWatchdogTest() {
    system_watchdog_started_monotonic = started_;
    // Notes when the reboot is requested and gives no reply of its own. A second systemd-run call
    // would overwrite the time.
    root.runner().on_call([this](const FakeProcesses::Call& c) -> std::optional<FakeProcesses::Reply> {
      if (c.program() == "systemd-run") {
        reboot_timer_at_ = root.clock().monotonic();
      }
      return std::nullopt;
    });
  }

  double now() { return root.clock().monotonic() - started_; }
  // Tests about the main loop need these kicks too; without them the heartbeat check would reboot
  // first, at 120 s.
  void kick_all(std::string_view left_out = "") {
    for (const HeartbeatConfig& cfg : THREAD_HEARTBEAT_CFG) {
      if (cfg.key != left_out) {
        heartbeat_kick(cfg.key);
      }
    }
  }
  // The exit code when the pass rebooted, none when it returned.
  std::optional<int> minute(std::string_view not_kicked = "", bool main_loop_alive = false, double kick_before_s = 0) {
    // The two steps add up to 60 s, so kick_before_s sets the heartbeat's age without shifting the
    // passes: with 5, the kick comes at 55 s and the pass at 60 s.
    root.clock().advance(60 - kick_before_s);
    kick_all(not_kicked);
    root.clock().advance(kick_before_s);
    if (main_loop_alive) {
      ++watchdog_counter;
    }
    return exit_code_of([&] { watchdog_.pass(); });
  }
  std::string reboot_reason() { return root.read("/var/www/html/reboot_alive.dat"); }
  testing::MimeMessage queued_mail() { return testing::parse_mime(root.read("/var/www/html/email.0001")); }
  // The alarm mail's body up to the footer that `sendmail` adds.
  static std::string alarm_body(const std::string& headline, const std::string& error) {
    // Searched for as one exact piece of the mail, so line breaks and attributes must match its
    // table. Both arguments go in without HTML escaping.
    return "<B>" + headline + "</B><br><br>\n<table border=\"0\" cellspacing=\"1\" cellpadding=\"1\">\n"
           "<tr><td>Ger&auml;t:</td><td align=\"right\">Quarnivo</td></tr>\n"
           "<tr><td>Standort:</td><td align=\"right\">Standort</td></tr>\n"
           "<tr><td>Fehler:</td><td align=\"right\">" +
           error + "</td></tr>\n</table>\n";
  }

  // Stays ahead of watchdog_, because members are initialised in this order and the test's zero is
  // read before the watchdog is built.
  const double started_ = root.clock().monotonic();
  std::optional<double> reboot_timer_at_;
  SystemWatchdog watchdog_;
};

TEST_F(SystemWatchdogTest, AMainLoopStandingStillFor300sReboots) {
  watchdog_counter = 7;
  SystemWatchdog watchdog;  // remembers 7
  // The fixture's own watchdog was built before the counter became 7. With this copy the first
  // pass sees no change, and the 300 s run from 0 s.
  watchdog_ = watchdog;
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(minute(), std::nullopt) << i;
  }
  // now() is 240 here, so the alarm is due at 300 s. Computed beforehand, because the reboot
  // itself moves the clock on.
  const double alarm_at = now() + 60;
  EXPECT_EQ(minute(), 0);

  const std::string message = "Hauptprogramm haengt: watchdog_counter seit 300s unveraendert (counter=7)";
  EXPECT_TRUE(logged("[system_watchdog_thread]: " + message)) << verbose();
  const testing::MimeMessage mail = queued_mail();
  EXPECT_EQ(mail.header("Subject"), "Systemfehler - Hauptprogramm haengt");
  EXPECT_EQ(mail.header("X-Priority"), "2");
  ASSERT_FALSE(mail.parts.empty());
  EXPECT_NE(mail.parts[0].content.find(alarm_body("Systemfehler - Hauptprogramm haengt (Watchdog Counter)", message)),
            std::string::npos)
      << mail.parts[0].content;
  EXPECT_NE(bootlog().find(message), std::string::npos) << bootlog();
  EXPECT_EQ(reboot_reason(), "Reboot nach: " + message + "\n");
  ASSERT_TRUE(reboot_timer_at_);
  // The reboot is requested 30 s after the alarm, from 330 s on; 1e-6 absorbs rounding in the
  // floating-point subtraction.
  EXPECT_GE(*reboot_timer_at_ - started_ - alarm_at, 30.0 - 1e-6);
  EXPECT_LT(*reboot_timer_at_ - started_ - alarm_at, 33.0);  // the stop sequence takes a moment
}

TEST_F(SystemWatchdogTest, At299sNothingHappens) {
  // Steps by hand to land 1 s short of the limit and then exactly on it: 300 s already counts as
  // too long. The heartbeats are only 1 s old at the second pass and cannot be the cause.
  root.clock().advance(299);
  kick_all();
  EXPECT_EQ(exit_code_of([&] { watchdog_.pass(); }), std::nullopt);
  EXPECT_FALSE(root.exists("/var/www/html/reboot_alive.dat"));
  root.clock().advance(1);
  EXPECT_EQ(exit_code_of([&] { watchdog_.pass(); }), 0);
}

TEST_F(SystemWatchdogTest, APermittedBlockHoldsTheCheckAndTheTimeStartsAgainAfterIt) {
  {
    MainWatchdogBlockScope block("BLE Einrichtung");
    for (int i = 1; i <= 20; ++i) {
      ASSERT_EQ(minute(), std::nullopt) << i;
    }
  }
  EXPECT_FALSE(main_watchdog_block.get().ok);
  // The block ended at 1200 s and the time counts from there: the passes at 1260 to 1440 s stay
  // quiet, the one at 1500 s finds 300 s reached.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(minute(), std::nullopt) << i;
  }
  EXPECT_EQ(minute(), 0);
  EXPECT_EQ(reboot_reason(), "Reboot nach: Hauptprogramm haengt: watchdog_counter seit 300s unveraendert (counter=0)\n");
}

TEST_F(SystemWatchdogTest, AnOverdueHeartbeatReboots) {
  // The counter moves in both minutes, so only the missing kick can raise the alarm at 120 s.
  EXPECT_EQ(minute("tasten_thread", true), std::nullopt);  // 60 s: inside the start-up grace
  EXPECT_EQ(minute("tasten_thread", true), 0);

  const std::string reason = "Thread hat noch nie heartbeat_kick() gesetzt: tasten_thread";
  EXPECT_TRUE(logged("[system_watchdog_thread]: HEARTBEAT-ALARM -> " + reason)) << verbose();
  EXPECT_NE(bootlog().find("Heartbeat Timeout: " + reason), std::string::npos) << bootlog();
  EXPECT_EQ(reboot_reason(), "Reboot nach Heartbeat Timeout: " + reason + "\n");
  EXPECT_TRUE(reboot_timer_at_);
  const testing::MimeMessage mail = queued_mail();
  EXPECT_EQ(mail.header("Subject"), "Systemfehler - Heartbeat Timeout");
  EXPECT_EQ(mail.header("X-Priority"), "2");
  ASSERT_FALSE(mail.parts.empty());
  EXPECT_NE(mail.parts[0].content.find(alarm_body("Systemfehler - Thread Heartbeat Timeout", reason)), std::string::npos)
      << mail.parts[0].content;
}

TEST_F(SystemWatchdogTest, AMailOrReasonThatCannotBeWrittenStillReboots) {
  // With the rename failing, the reason never reaches its final name, which is why the file must
  // be absent below.
  root.fs().fail_rename_to(root.path("/var/www/html/reboot_alive.dat"), EIO);
  // The mail cannot be written into the queue: a card that takes no new file there.
  root.fs().fail_opens_of(root.path("/var/www/html/email.0001.tmp"), ENOSPC, 100);
  watchdog_counter = 3;
  SystemWatchdog watchdog;
  watchdog_ = watchdog;
  // One jump is enough, since the limit depends on elapsed time and not on the number of passes.
  root.clock().advance(300);
  kick_all();
  EXPECT_EQ(exit_code_of([&] { watchdog_.pass(); }), 0);
  EXPECT_FALSE(root.exists("/var/www/html/reboot_alive.dat"));
  EXPECT_FALSE(root.exists("/var/www/html/email.0001"));
  EXPECT_TRUE(root.exists("/var/www/html/damvex_err.log"));  // the lost mail is recorded
  EXPECT_TRUE(reboot_timer_at_);
}

TEST_F(SystemWatchdogTest, TheHourlyReportAfterANormalHour) {
  ble_worker_thread_running = true;
  // The 60th pass writes the hourly report, where the 5 s between kick and pass appear as "hb 5s".
  for (int i = 1; i < 60; ++i) {
    ASSERT_EQ(minute("", true, 5), std::nullopt) << i;
  }
  ASSERT_EQ(minute("", false, 5), std::nullopt);  // the counter last moved a minute ago
  // The report was written during the last pass, so clearing the flag no longer changes it.
  ble_worker_thread_running = false;

  std::vector<std::string> report;
  for (const std::string& rest : verbose_rests()) {
    if (rest.rfind(": ", 0) == 0) {
      report.push_back(rest.substr(2));
    }
  }
  const std::vector<std::string> expected = {
      "Status Programm Hauptprogramm -› ok. Letztes Alive Paket vor 60s",
      "ble_leistung_status_thread: BEENDET | hb 5s",
      "ble_worker_thread: ok | hb 5s",
      "browser_online_thread: BEENDET | hb n/a",
      "check_internet_online_thread: BEENDET | hb 5s",
      "wlan_scan_thread: BEENDET | hb 5s",
      "discover_network_thread: BEENDET | hb 5s",
      "led_watchdog_thread: BEENDET | hb 5s",
      "messdaten_empfangen_thread: BEENDET | hb n/a",
      "netzwerk_watchdog_thread: BEENDET | hb 5s",
      "programm_update_thread: BEENDET | hb 5s",
      "sendmail_engine_thread: BEENDET | hb 5s",
      "sensor_abfragen_thread: BEENDET | hb n/a",
      "tailscale_stop_thread: BEENDET | hb n/a",
      "tasten_thread: BEENDET | hb 5s",
      "update_localtime_thread: BEENDET | hb n/a",
  };
  EXPECT_EQ(report, expected) << verbose();
}

TEST_F(SystemWatchdogTest, TheReportWarnsWhenTheCounterDidNotMoveInTheHour) {
  // The block keeps 59 passes without a counter change from rebooting. Lifted just before the
  // 60th, it leaves a report on an hour without movement, while only 60 s count since the block
  // ended.
  main_watchdog_allow_block();
  for (int i = 1; i < 60; ++i) {
    ASSERT_EQ(minute(), std::nullopt) << i;
  }
  main_watchdog_disallow_block();
  ASSERT_EQ(minute(), std::nullopt);
  EXPECT_TRUE(logged("[system_watchdog_thread]: Status Programm Hauptprogramm -> WARNUNG: in den letzten 60 Minuten "
                     "kein Alive-Paket erkannt. Letztes Alive Paket vor 60s"))
      << verbose();
  // A report with this warning leaves out the lines for the single threads.
  EXPECT_FALSE(logged("ble_worker_thread: "));
}

TEST_F(SystemWatchdogTest, TheReportShowsAPermittedBlock) {
  struct Case {
    const char* reason;
    const char* shown;
  };
  for (const Case& c : {Case{"BLE Einrichtung", "BLE Einrichtung"}, Case{"", "Einrichtungsunterbrechung"}}) {
    for (int i = 1; i < 50; ++i) {
      ASSERT_EQ(minute("", true), std::nullopt) << i;
    }
    // Starts at minute 49, at the moment of the last counter change. The eleven passes from 50 to
    // 60 make 660 s, both the length of the block and the age of the last alive sign: a running
    // block does not renew that age.
    MainWatchdogBlockScope block(c.reason);
    for (int i = 50; i <= 60; ++i) {
      ASSERT_EQ(minute(), std::nullopt) << i;
    }
    EXPECT_TRUE(logged(std::string("[system_watchdog_thread]: Status Programm Hauptprogramm -> ok (PAUSIERT: ") +
                       c.shown + ", seit 660s). Letztes Alive Paket vor 660s"))
        << verbose();
  }
}

TEST_F(SystemWatchdogTest, TheThreadBodyRebootsWhenNoThreadEverKicks) {
  std::optional<int> exit_code;
  // exit_code is written on this thread and read only after join(), which orders the two accesses.
  std::jthread body([&] {
    set_current_thread_name("system_watchdog_thread");
    exit_code = exit_code_of(system_watchdog_thread);
  });
  body.join();
  EXPECT_EQ(exit_code, 0);
  EXPECT_FALSE(system_watchdog_thread_running.load());
  EXPECT_TRUE(logged("[system_watchdog_thread]: starte Systemueberwachung Programm Hauptprogramm"));
  EXPECT_EQ(reboot_reason(),
            "Reboot nach Heartbeat Timeout: Thread hat noch nie heartbeat_kick() gesetzt: ble_leistung_status_thread\n");
  // The check at 120 s is the first after the grace time, and the reboot follows 30 s later.
  ASSERT_TRUE(reboot_timer_at_);
  EXPECT_GE(*reboot_timer_at_ - started_, 150.0 - 1e-6);
  EXPECT_LT(*reboot_timer_at_ - started_, 153.0);
  // The stop ran on the watchdog's own thread and did not wait for it.
  EXPECT_FALSE(logged("system_watchdog_thread           beendet"));
}

TEST_F(SystemWatchdogTest, TheThreadBodyEndsWithTheRunFlag) {
  // In manual mode the test moves the time itself, so the body stays asleep until its running flag
  // has been checked.
  root.clock().set_mode(FakeClock::Mode::Manual);
  testing::TestThread body(system_watchdog_thread, [this] {
    ausfuehrung_hauptprogramm = false;
    root.clock().set_mode(FakeClock::Mode::AutoAdvance);
  });
  ASSERT_TRUE(root.clock().await_sleepers(1));
  EXPECT_TRUE(system_watchdog_thread_running.load());
  ausfuehrung_hauptprogramm = false;
  // A single step of 0.05 s is enough for the body to notice the cleared flag and end.
  root.clock().advance(0.05);
  body.join();
  EXPECT_FALSE(system_watchdog_thread_running.load());
  // An ordinary end runs no command, so it requests no reboot either.
  EXPECT_EQ(root.runner().calls().size(), 0U);
}

}  // namespace
}  // namespace damvex
