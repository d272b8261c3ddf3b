/*
 * Runs the ways the program can end (reboot, power-off, regular exit, orderly stop) and the wait
 * for the full minute against a fake root directory, command runner, GPIO and clock. exit_code_of
 * takes a call that would end the process and hands back its exit code, so the test goes on and
 * can look at what was left behind: files, recorded commands, pin levels and log lines. Order
 * matters in many checks, and logged_at compares the places of two lines in the log. Tests that
 * need a request to arrive during a wait use a second thread and move the clock by hand.
 */
#include "foundation/device/program_ends.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/panel/operator_panel.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/device/environment_probes.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/process/stop_request.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/text/session_facts.hpp"
#include "maintenance/program_update.hpp"
#include "maintenance/support_request.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

using Call = FakeProcesses::Call;

// The helpers work on one program path below the temporary root, the path at which the ends under
// test look for the program and its staged update.
class ProgramEnds : public testing::LifecycleTest {
 protected:
  std::string program() const { return root.path("/home/pi/damvexkern.sh"); }
  // The default mode 0644 has no execute bit, so a test that finds the program executable
  // afterwards knows that the end under test did it. The explicit chmod also takes back bits that
  // an earlier round set on the same file.
  void install_program(const std::string& content = "v1", mode_t mode = 0644) {
    root.write("/home/pi/damvexkern.sh", content);
    ::chmod(program().c_str(), mode);
  }
  // One of the three execute bits is enough. A missing file counts as not executable, and st is
  // read only after stat succeeded.
  bool program_executable() const {
    struct stat st {};
    return ::stat(program().c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
  }
  // Reduces the recorded calls to their argument lists, so a comparison covers the number and
  // order of calls but not timeouts or environment. Tests that care about those use calls_of
  // directly.
  std::vector<std::vector<std::string>> commands_of(const std::string& name) {
    std::vector<std::vector<std::string>> out;
    for (const Call& c : root.runner().calls_of(name)) {
      out.push_back(c.command());
    }
    return out;
  }
  // The exact command expected for the delayed end: "-r" for a reboot, "-h" for a power-off. The
  // direct fallback runs the same /sbin/shutdown without the timer in front.
  static std::vector<std::string> timer(const char* halt_or_reboot) {
    return {"/usr/bin/systemd-run", "--on-active=5s", "--timer-property=AccuracySec=1s",
            "--timer-property=RandomizedDelaySec=0", "/sbin/shutdown", halt_or_reboot, "now"};
  }
};

// A prepared restore outranks a staged update: nothing is installed and the reason written before
// stays. Otherwise a new program names itself as the reason, whether it was installed by this
// reboot or replaced earlier, and a beta adds the version found in its bytes.
TEST_F(ProgramEnds, TheRebootDecidesOnUpdatesAndRestores) {
  const std::string watchdog_reason = "Reboot nach Heartbeat Timeout: Thread hängt: tasten_thread";
  struct Case {
    const char* name;
    bool restore_prepared;
    const char* staged;    // the staged program file's bytes; none: nothing staged
    bool replace_fails;    // and cannot be put in place
    bool update_flag;      // `programm_update_flag`
    const char* reason;    // none: the reason written before stays
    bool installed;        // the staged file went over the program
    bool restore_line;
  };
  const Case cases[] = {
      {"plain reboot", false, nullptr, false, false, nullptr, false, false},
      {"program replaced since start", false, nullptr, false, true, "Neustart nach Programmaktualisierung", false, false},
      {"update installed now", false, "v2", false, false, "Neustart nach Programmaktualisierung", true, false},
      {"update installed now, flag set", false, "v2", false, true, "Neustart nach Programmaktualisierung", true, false},
      {"beta update installed now", false, "ELF\nv6.7 beta 2 (01.09.2026)\n", false, true,
       "Neustart nach Programmaktualisierung auf v6.7 beta 2 (01.09.2026)", true, false},
      {"staged update fails to install", false, "v2", true, true, nullptr, false, false},
      {"restore prepared with a staged update", true, "v2", false, true, nullptr, false, true},
      {"restore prepared, program replaced since start", true, nullptr, false, true, nullptr, false, true},
  };
  // The rows share one root and one log, so each round sets up its files, the rename failure and
  // the flag again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew in each round, so that a row without a reason proves the reboot left the file
    // alone. An empty or missing file could not show that.
    root.write("/var/www/html/reboot_alive.dat", watchdog_reason + "\n");
    install_program();
    ::unlink(root.path("/home/pi/damvexkern.sh.~update").c_str());
    if (c.staged) {
      root.write("/home/pi/damvexkern.sh.~update", c.staged);
    }
    ::unlink(root.path("/home/pi/damvex_restore_pending.json").c_str());
    if (c.restore_prepared) {
      root.write("/home/pi/damvex_restore_pending.json", "{}");
    }
    // An error number of 0 must let the rename through, since the rows that expect "v2" in place
    // pass it too.
    root.fs().fail_rename_to(program(), c.replace_fails ? EIO : 0);
    programm_update_flag = c.update_flag;
    // Both counts are taken before the reboot because lines of earlier rows are still in the log;
    // only the difference belongs to this row.
    const int restore_lines = count_logged("vorbereiteter Restore aktiv");
    const int made_executable = count_logged("[system_reboot] " + program() + " ausführbar gemacht");

    EXPECT_EQ(exit_code_of(system_reboot), 0);

    // In the row "plain reboot" c.reason is null, so the watchdog text is expected back unchanged;
    // in "update installed now" the update's text must have replaced it.
    EXPECT_EQ(root.read("/var/www/html/reboot_alive.dat"), (c.reason ? std::string(c.reason) : watchdog_reason) + "\n");
    EXPECT_EQ(root.read("/home/pi/damvexkern.sh"), c.installed ? c.staged : "v1");
    // Installing uses up the staged file. When the rename fails or a restore holds the update
    // back, the file must still be there: with staged "v2" and installed false, existence is
    // expected.
    EXPECT_EQ(root.exists("/home/pi/damvexkern.sh.~update"), c.staged && !c.installed);
    EXPECT_EQ(count_logged("[system_reboot]: vorbereiteter Restore aktiv; wartende Programmupdates werden nicht "
                           "installiert") - restore_lines,
              c.restore_line ? 1 : 0);
    // Made executable either by the installation or, when nothing was installed, by the reboot.
    EXPECT_TRUE(program_executable());
    EXPECT_EQ(count_logged("[system_reboot] " + program() + " ausführbar gemacht") - made_executable,
              c.installed ? 0 : 1);
  }
}

// Leftover commands and the browser file must not survive into the next start, and the timer may
// be set only once. With no reason file beforehand, none may appear.
TEST_F(ProgramEnds, TheRebootClearsCommandsStopsAndSetsTheTimer) {
  root.write("/var/www/html/action_0001.json", "{}");
  root.write("/var/www/html/action_0002.json", "{}");
  root.write("/var/www/html/browser.dat", "x");
  // Already executable, so this reboot has nothing to change on the program file.
  install_program("v1", 0755);
  EXPECT_EQ(exit_code_of(system_reboot), 0);

  EXPECT_FALSE(root.exists("/var/www/html/action_0001.json"));
  EXPECT_FALSE(root.exists("/var/www/html/action_0002.json"));
  EXPECT_FALSE(root.exists("/var/www/html/browser.dat"));
  // The action files go before the stop sequence starts, and the reboot announces itself only once
  // that sequence has ended.
  EXPECT_LT(logged_at("[Action]: 2 Action-Datei(en) geloescht grund=system_reboot"), logged_at("[shutdown] START"));
  EXPECT_LT(logged_at("[shutdown] ENDE"), logged_at("[system_reboot] ---------- Programmende / REBOOT ----------"));
  EXPECT_TRUE(logged("[system_reboot] Reboot-Timer gestartet: OS-Shutdown beginnt in ca. 5 Sekunden"));
  EXPECT_FALSE(root.exists("/var/www/html/reboot_alive.dat"));  // a plain reboot names no reason

  EXPECT_EQ(commands_of("sync"), (std::vector<std::vector<std::string>>{{"/usr/bin/sync"}}));
  const std::vector<Call> timers = root.runner().calls_of("systemd-run");
  ASSERT_EQ(timers.size(), 1U);
  EXPECT_EQ(timers[0].command(), timer("-r"));
  EXPECT_EQ(timers[0].timeout_s, 5.0);
  // No LD_PRELOAD value may be recorded for this command, as a preloaded library would be loaded
  // into systemd-run too.
  EXPECT_EQ(timers[0].env_value("LD_PRELOAD"), std::nullopt);
  // The direct shutdown is only the fallback. Running it beside a working timer would cut off the
  // 5 seconds that the timer leaves.
  EXPECT_TRUE(commands_of("shutdown").empty());
  EXPECT_TRUE(commands_of("setterm").empty());  // no terminal
  EXPECT_EQ(root.runner().exits(), std::vector<int>{0});
  // A reboot leaves the GPIO claimed, unlike the regular exit, which releases it.
  EXPECT_FALSE(root.gpio().released());
}

// A nonzero return code of systemd-run is enough for the fallback, and the process still ends with
// code 0.
TEST_F(ProgramEnds, AFailedTimerFallsBackToTheDirectReboot) {
  install_program("v1", 0755);
  // Two lines of stderr, so that the log must show two entries, each with the prefix, instead of
  // one entry with a line break inside.
  root.runner().on("systemd-run", {.out = "", .err = "Failed to start transient timer unit\nAccess denied", .rc = 1});
  root.runner().on("shutdown", {.out = "", .err = "", .rc = 0});
  EXPECT_EQ(exit_code_of(system_reboot), 0);
  EXPECT_TRUE(logged("[system_reboot] systemd-run rc=1"));
  EXPECT_TRUE(logged("[system_reboot] systemd-run stderr: Failed to start transient timer unit"));
  EXPECT_TRUE(logged("[system_reboot] systemd-run stderr: Access denied"));
  EXPECT_TRUE(logged("[system_reboot] systemd-run fehlgeschlagen -> Fallback: /sbin/shutdown -r now"));
  EXPECT_TRUE(logged("[system_reboot] shutdown rc=0"));
  EXPECT_EQ(commands_of("shutdown"), (std::vector<std::vector<std::string>>{{"/sbin/shutdown", "-r", "now"}}));
  EXPECT_EQ(root.runner().exits(), std::vector<int>{0});
}

// Differs from the reboot on purpose: with the same staged update and the same prepared restore,
// the power-off installs "v2", where the reboot would keep "v1".
TEST_F(ProgramEnds, APowerOffInstallsAlsoWithARestorePrepared) {
  install_program();
  root.write("/home/pi/damvexkern.sh.~update", "v2");
  root.write("/home/pi/damvex_restore_pending.json", "{}");
  root.write("/var/www/html/action_0001.json", "{}");
  EXPECT_EQ(exit_code_of(system_shutdown), 0);
  EXPECT_EQ(root.read("/home/pi/damvexkern.sh"), "v2");
  EXPECT_TRUE(program_executable());
  EXPECT_TRUE(logged("[Action]: 1 Action-Datei(en) geloescht grund=system_shutdown"));
  EXPECT_TRUE(logged("[system_shutdown] ---------- Programmende / SHUTDOWN ----------"));
  const std::vector<Call> timers = root.runner().calls_of("systemd-run");
  ASSERT_EQ(timers.size(), 1U);
  EXPECT_EQ(timers[0].command(), timer("-h"));
  // The power-off sets its timer and then runs on into the regular exit, yet only one exit is
  // recorded in the end.
  EXPECT_TRUE(logged("---------- Programmende ----------"));  // then the regular exit
  EXPECT_EQ(root.runner().exits(), std::vector<int>{0});
}

// With the flag set, neither the timer nor the direct command may run, since both would switch off
// the machine. What remains is a normal program end with the GPIO released.
TEST_F(ProgramEnds, ATestInstallationPowersNothingOff) {
  beta_environment_flag = true;
  EXPECT_EQ(exit_code_of(system_shutdown), 0);
  EXPECT_TRUE(root.runner().calls_of("systemd-run").empty());
  EXPECT_TRUE(root.runner().calls_of("shutdown").empty());
  EXPECT_TRUE(root.gpio().released());
  EXPECT_EQ(root.runner().exits(), std::vector<int>{0});
}

TEST_F(ProgramEnds, AFailedPowerOffTimerFallsBackToTheDirectPowerOff) {
  // The message is on stdout here and stderr is empty. The power-off logs it in the same line as
  // the return code, while the reboot logs stderr in lines of its own.
  root.runner().on("systemd-run", {.out = "unit failed", .err = "", .rc = 4});
  EXPECT_EQ(exit_code_of(system_shutdown), 0);
  EXPECT_TRUE(logged("[system_shutdown] systemd-run rc=4: unit failed"));
  EXPECT_EQ(commands_of("shutdown"), (std::vector<std::vector<std::string>>{{"/sbin/shutdown", "-h", "now"}}));
}

TEST_F(ProgramEnds, TheExitBlinksAfterTheStopAndReleasesTheGpio) {
  install_program();
  root.write("/var/www/html/browser.dat", "x");
  // The relay starts switched on, in the remembered state as well as on the pin, so the low level
  // checked below can only come from the stop.
  relais_status_alt = true;
  root.gpio().write(relais_gpio, Level::high);
  EXPECT_EQ(exit_code_of(system_exit), 0);

  EXPECT_FALSE(ausfuehrung_hauptprogramm.load());
  EXPECT_FALSE(root.exists("/var/www/html/browser.dat"));
  EXPECT_TRUE(program_executable());
  EXPECT_TRUE(logged(program() + " ausführbar gemacht"));
  EXPECT_EQ(root.gpio().level(relais_gpio), Level::low);
  EXPECT_LT(logged_at("[shutdown] ENDE"), logged_at("[system_exit]: signalisiere reguläres Programmende per LED"));

  // The set-up drive, then ten times on and off in 0.12 s steps of virtual time.
  const std::vector<FakeGpio::Drive> edges = root.gpio().edges(ledwatchdog_gpio);
  // One set-up drive plus ten times on and off makes 1 + 10 * 2 = 21. Odd indexes are therefore on
  // and even ones off, beginning with on at index 1.
  ASSERT_EQ(edges.size(), 21U);
  for (std::size_t i = 1; i < edges.size(); ++i) {
    EXPECT_EQ(edges[i].level, i % 2 == 1 ? Level::high : Level::low) << i;
    // The gap between the set-up drive and the first blink depends on how long the stop takes, so
    // the 0.12 s step is checked from index 2 on.
    if (i > 1) {
      EXPECT_NEAR(edges[i].at - edges[i - 1].at, 0.12, 1e-9) << i;
    }
  }
  EXPECT_EQ(root.gpio().level(ledwatchdog_gpio), Level::low);
  EXPECT_TRUE(root.gpio().released());

  EXPECT_TRUE(logged("---------- Programmende ----------"));
  EXPECT_EQ(commands_of("sync"), (std::vector<std::vector<std::string>>{{"/usr/bin/sync"}}));
  EXPECT_EQ(root.runner().calls_of("sync")[0].timeout_s, 5.0);
  EXPECT_EQ(commands_of("setterm"), (std::vector<std::vector<std::string>>{{"/usr/bin/setterm", "-cursor", "on"}}));
  EXPECT_EQ(root.runner().exits(), std::vector<int>{0});
}

// If the exit did not wait, the fake runner would already hold an exit code while the worker is
// still running. The second thread looks for exactly that before it lets the worker end.
TEST_F(ProgramEnds, TheExitWaitsForALiveSupportWorker) {
  install_program();
  start_supportrequest_process("r-1");
  // The pid is fetched before the thread starts, because the thread needs it to end this one
  // worker.
  const int worker = testing::first_of(root.fake().processes.spawns()).pid;
  std::optional<bool> ended_before_worker;
  std::jthread ender([&] {
    // The cursor comes back just before the wait; the worker ends only after that.
    while (root.runner().calls_of("setterm").empty()) {
      std::this_thread::yield();
    }
    // This must be read before end_spawned: afterwards the exit is free to finish, and a recorded
    // code would prove nothing.
    ended_before_worker = !root.runner().exits().empty();
    root.fake().processes.end_spawned(worker, 0);
  });
  EXPECT_EQ(exit_code_of(system_exit), 0);
  // The join comes before the check because the other thread writes ended_before_worker without a
  // lock.
  ender.join();
  EXPECT_EQ(ended_before_worker, false);
  EXPECT_FALSE(supportrequest_process_is_running());
  EXPECT_TRUE(logged("erfolgreich beendet request_id=r-1"));
}

// Two failures in one run: neither the LED error during blinking nor the failed sync may keep the
// exit from releasing the GPIO and ending with code 0.
TEST_F(ProgramEnds, TheExitGoesOnAfterABlinkFailureAndAFailedSync) {
  root.gpio().fail(ledwatchdog_gpio, "LED weg");
  root.runner().on("sync", {.out = "", .err = "I/O error", .rc = 1});
  EXPECT_EQ(exit_code_of(system_exit), 0);
  EXPECT_TRUE(logged("[system_exit]: LED-Abschlussblinkfehler: damvex::GpioError: LED weg")) << verbose();
  EXPECT_TRUE(logged("[system_exit] sync rc=1 stderr: I/O error"));
  EXPECT_TRUE(root.gpio().released());
  EXPECT_EQ(root.runner().exits(), std::vector<int>{0});
}

// Only "CTRL-C" has a text of its own; an unknown reason such as "irgendwas" is reported like
// "STOP SERVICE".
TEST_F(ProgramEnds, TheOrderlyEndNamesItsReason) {
  struct Case {
    const char* reason;
    const char* line;
  };
  const Case cases[] = {
      {"CTRL-C", "Programm mit CTRL-C normal beendet"},
      {"STOP SERVICE", "Programm mit STOP SERVICE normal beendet"},
      {"irgendwas", "Programm mit STOP SERVICE normal beendet"},
  };
  for (const Case& c : cases) {
    // The second and third rows expect the same line, so the check is for one more than before and
    // not for a fixed number.
    const int before = count_logged(c.line);
    EXPECT_EQ(exit_code_of([&] { hauptprogramm_beenden(c.reason); }), 0) << c.reason;
    EXPECT_EQ(count_logged(c.line), before + 1) << c.reason;
    EXPECT_NE(bootlog().find(c.line), std::string::npos) << c.reason;
  }
  EXPECT_TRUE(orderly_shutdown_complete.load());
  EXPECT_TRUE(root.gpio().released());
  // One exit per row, which also shows that an orderly end can be run again after an earlier one
  // in the same process.
  EXPECT_EQ(root.runner().exits(), (std::vector<int>{0, 0, 0}));
}

// Called without an argument, which must give the CTRL-C text.
TEST_F(ProgramEnds, TheOrderlyEndShowsItsStepsOnAnInteractiveConsole) {
  interactive_session = true;
  usercontext.set("pi");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(exit_code_of([] { hauptprogramm_beenden(); }), 0);
  const std::string console = ::testing::internal::GetCapturedStdout();
  // The sequence ESC[row;columnf places the cursor. A step's label starts in column 1 and its
  // result is put into column 32 of the same row, here row 4.
  EXPECT_NE(console.find("\x1b[1;1fDevices werden ausgeschaltet und Prozesse beendet:"), std::string::npos);
  EXPECT_NE(console.find("\x1b[4;1fRelais-Devices..........."), std::string::npos);
  EXPECT_NE(console.find("\x1b[4;32fausgeschaltet"), std::string::npos);
  EXPECT_TRUE(logged("Programm mit CTRL-C normal beendet"));
}

class SecondZero : public testing::LifecycleTest {};

// The wait is what is left of the minute: second 59 waits 1 s, second 1 waits 59 s. Second 0 is a
// full minute already and must give 0, not 60, and no message.
TEST_F(SecondZero, ItWaitsForTheNextFullMinute) {
  struct Case {
    int second;
    double waits;
  };
  for (const Case& c : {Case{59, 1}, Case{0, 0}, Case{1, 59}, Case{30, 30}}) {
    // The clock runs on through the rows, so each wait is measured from its own starting point.
    const double before = root.clock().monotonic();
    warte_auf_sekunde_00(c.second, "root");
    EXPECT_NEAR(root.clock().monotonic() - before, c.waits, 1e-9) << c.second;
  }
  EXPECT_TRUE(logged("warte 1 Sekunden auf erste Auswertung"));
  EXPECT_FALSE(logged("warte 0 Sekunden"));
  EXPECT_TRUE(root.runner().exits().empty());
}

// For a user other than root the wait itself carries out the orderly end when a stop is requested,
// so the call finishes with an exit code instead of returning.
TEST_F(SecondZero, AStopRequestEndsAnInteractiveWaitInOrder) {
  // In manual mode time moves only through advance, which keeps the wait from running out before
  // the request arrives.
  root.clock().set_mode(FakeClock::Mode::Manual);
  std::optional<int> exit_code;
  ::testing::internal::CaptureStdout();
  std::jthread waiting([&] { exit_code = exit_code_of([] { warte_auf_sekunde_00(50, "pi"); }); });
  // Time may be advanced only once the other thread is asleep on the clock; otherwise the step
  // could pass before the wait has begun.
  ASSERT_TRUE(root.clock().await_sleepers(1));
  // Second 50 leaves 10 s to wait. After 3.5 s the wait is still open, so the request falls in the
  // middle of it.
  root.clock().advance(3.5);
  ASSERT_TRUE(root.clock().await_sleepers(1));
  // The reason is set before the event, because the waiting thread may wake and read it as soon as
  // the event is set.
  shutdown_reason.set("STOP SERVICE");
  shutdown_event.set();
  // The stop sequence has waits of its own, so the clock must keep moving while this thread joins
  // the other one.
  run_advancing([&] { waiting.join(); });
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(logged("Programm mit STOP SERVICE normal beendet"));
  EXPECT_NE(bootlog().find("Programm mit STOP SERVICE normal beendet"), std::string::npos);
  EXPECT_TRUE(orderly_shutdown_complete.load());
  EXPECT_NE(console.find("\r[..........]"), std::string::npos) << ::testing::PrintToString(console);
}

// The event is already set when the wait begins, and the reason recorded with it must reach the
// log line.
TEST_F(SecondZero, ARequestBeforeTheWaitEndsItAtOnceWithTheRecordedReason) {
  shutdown_reason.set("CTRL-C");
  shutdown_event.set();
  const double before = root.clock().monotonic();
  EXPECT_EQ(exit_code_of([] { warte_auf_sekunde_00(58, "pi"); }), 0);
  EXPECT_TRUE(logged("Programm mit CTRL-C normal beendet"));
  EXPECT_LT(root.clock().monotonic() - before, 10.0);  // the stop sequence's own waits, not the 2 s wait
}

// For root the wait only returns early and leaves the ending to its caller: no exit is recorded
// and no shutdown is marked complete.
TEST_F(SecondZero, ARootWaitEndsEarlyOnTheStopRequest) {
  root.clock().set_mode(FakeClock::Mode::Manual);
  const double before = root.clock().monotonic();
  auto waiting = std::async(std::launch::async, [] { warte_auf_sekunde_00(30, "root"); });
  ASSERT_TRUE(root.clock().await_sleepers(1));
  root.clock().advance(5);
  shutdown_event.set();
  // These 5 seconds are real time, a limit against hanging. The 5 seconds checked further down are
  // virtual: those advanced out of the 30 due.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  waiting.get();
  EXPECT_NEAR(root.clock().monotonic() - before, 5.0, 1e-9);
  EXPECT_TRUE(root.runner().exits().empty());  // the main loop notices the request
  EXPECT_FALSE(orderly_shutdown_complete.load());
}

}  // namespace
}  // namespace damvex
