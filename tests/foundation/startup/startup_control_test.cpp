/*
 * Covers three parts of start-up and shutdown: the thread that turns stop signals into a reason
 * and an event, the detection of how the program was started, and the single boot-log line derived
 * from it. Fake /proc entries, the environment and scripted systemctl replies supply the facts.
 * The reason, event, session flag and previous version are process-wide, so each case sets them
 * before the call. Detection prefers systemd's own timestamps and falls back to the start time in
 * /proc when systemctl gives no answer.
 */
#include "foundation/process/stop_request.hpp"
#include "foundation/startup/startup_control.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "app/config_read.hpp"
#include "foundation/device/version.hpp"
#include "foundation/text/session_facts.hpp"
#include "support/fake_proc.hpp"
#include "support/temp_root.hpp"
#include "support/text_count.hpp"

namespace damvex {
namespace {

using testing::TempRoot;
using testing::count_of;

// Table cases build a root each; a test's own world is one root.
class StartupControlTest : public ::testing::Test {
 protected:
  // systemd sets INVOCATION_ID for the services it starts, so a test run launched from a service
  // would otherwise look like a systemd start in every case.
  void SetUp() override {
    for (const char* v : {"INVOCATION_ID", "SSH_CONNECTION", "SSH_TTY", "SUDO_USER"}) {
      ::unsetenv(v);
    }
    usercontext_is_root = true;
  }
};

TEST_F(StartupControlTest, FirstStopSignalGivesTheReasonAndOneWarning) {
  struct Case {
    std::vector<int> signals;
    std::string reason;
  };
  // The first signal decides and later ones change nothing: SIGINT then SIGTERM stays "CTRL-C",
  // and SIGTERM first stays "STOP SERVICE".
  const Case cases[] = {{{SIGINT, SIGTERM}, "CTRL-C"}, {{SIGTERM, SIGINT, SIGTERM}, "STOP SERVICE"}};
  for (const auto& c : cases) {
    TempRoot fresh;
    // The event and the reason outlive a case. Without this reset the second case would start with
    // the stop already requested and the first reason in place.
    shutdown_event.clear();
    shutdown_reason.set(std::nullopt);
    ::testing::internal::CaptureStdout();
    install_shutdown_signal_handlers();
    // Signals have to be blocked in the process for a waiting thread to collect them; otherwise
    // their default action would end the program.
    EXPECT_TRUE(fresh.runner().stop_signals_blocked());
    for (const int sig : c.signals) {
      fresh.runner().send_stop_signal(sig);
    }
    // The signal source is closed before the join so that the thread can finish. The captured
    // output is read only after the join, when no warning can still be on its way.
    fresh.runner().close_stop_signals();
    join_shutdown_signal_thread();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(shutdown_reason.get(), c.reason);
    EXPECT_TRUE(shutdown_event.is_set());
    EXPECT_EQ(count_of(out, "Shutdown angefordert"), 1U) << out;
    // Together with the count before it, this shows that the one warning carries the first
    // signal's reason and that none names another.
    EXPECT_EQ(count_of(out, "Shutdown angefordert (" + c.reason + ")"), 1U) << out;
  }
}

// A systemd start, or one from a shell: what /proc, the environment and systemctl say.
struct StartCase {
  std::string name;
  bool invocation_id = false;
  std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
  std::vector<std::string> own_argv = {"/home/pi/damvexkern.sh"};
  std::vector<std::string> parent_argv = {"-bash"};
  // Start time in seconds after boot, as recorded in the process's stat file. It decides the
  // result only where systemctl gives no usable time.
  double stat_start_s = 500.0;
  // systemctl's replies for the two properties; none: systemctl fails
  std::optional<std::string> exec_main;
  std::optional<std::string> active_enter;
  // Makes systemctl answer too late instead of failing at once.
  bool systemctl_hangs = false;
  StartMode mode;
  std::optional<std::string> unit;
  std::optional<std::string> watch;
  std::optional<double> since_boot;
};

TEST_F(StartupControlTest, StartModeFromProcEnvironmentAndSystemd) {
  const std::string service = "0::/system.slice/damvex.service\n";
  // systemctl reports microseconds since boot, so "95000000" stands for 95 s. A service start at
  // 180 s still counts as part of the power cycle, while one at 181 s is manual. A main start of
  // "0" means no usable value, and the active-enter time is asked for instead.
  const std::vector<StartCase> cases = {
      {.name = "active-enter after a zero main start", .invocation_id = true, .cgroup = service, .exec_main = "0",
       .active_enter = "95000000", .mode = StartMode::AUTOSTART_AFTER_POWERCYCLE, .unit = "damvex.service",
       .watch = "damvexkern.sh", .since_boot = 95.0},
      {.name = "181 s is a manual service start", .invocation_id = true, .cgroup = service, .exec_main = "181000000",
       .mode = StartMode::MANUAL_SYSTEMD_START, .unit = "damvex.service", .watch = "damvexkern.sh",
       .since_boot = 181.0},
      {.name = "180 s is still the power cycle", .invocation_id = true, .cgroup = service, .exec_main = "180000000",
       .mode = StartMode::AUTOSTART_AFTER_POWERCYCLE, .unit = "damvex.service", .watch = "damvexkern.sh",
       .since_boot = 180.0},
      {.name = "unit from the cgroup without an invocation id",
       .cgroup = "1:name=systemd:/system.slice/damvex-test.service\n0::/system.slice/damvex-test.service\n",
       .exec_main = "30000000", .mode = StartMode::AUTOSTART_AFTER_POWERCYCLE, .unit = "damvex-test.service",
       .watch = "damvexkern.sh", .since_boot = 30.0},
      {.name = "invocation id alone names the given unit", .invocation_id = true, .exec_main = "400000000",
       .mode = StartMode::MANUAL_SYSTEMD_START, .unit = "damvex.service", .watch = "damvexkern.sh",
       .since_boot = 400.0},
      {.name = "failing systemctl falls back to the stat seconds", .invocation_id = true, .cgroup = service,
       .stat_start_s = 42.0, .mode = StartMode::AUTOSTART_AFTER_POWERCYCLE, .unit = "damvex.service",
       .watch = "damvexkern.sh", .since_boot = 42.0},
      {.name = "hanging systemctl falls back to the stat seconds", .invocation_id = true, .cgroup = service,
       .stat_start_s = 300.0, .systemctl_hangs = true, .mode = StartMode::MANUAL_SYSTEMD_START,
       .unit = "damvex.service", .watch = "damvexkern.sh", .since_boot = 300.0},
      {.name = "the start script itself, outside systemd", .mode = StartMode::MANUAL_BIN_SH,
       .watch = "damvexkern.sh", .since_boot = 500.0},
      {.name = "the start script in a parent", .own_argv = {"/opt/damvex/damvexkern"},
       .parent_argv = {"sudo", "/home/pi/damvexkern.sh"}, .mode = StartMode::MANUAL_BIN_SH,
       .watch = "damvexkern.sh", .since_boot = 500.0},
      {.name = "a test installation watches its own name", .own_argv = {"/home/pi/damvexkern_beta.sh", "-verbose"},
       .mode = StartMode::MANUAL_SCRIPT, .watch = "damvexkern_beta.sh", .since_boot = 500.0},
      {.name = "anything else", .own_argv = {"/usr/local/bin/controller"}, .mode = StartMode::OTHER,
       .since_boot = 500.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot fresh;
    testing::make_self(fresh, 4242);
    if (c.invocation_id) {
      ::setenv("INVOCATION_ID", "5c0e1d2a", 1);
    } else {
      ::unsetenv("INVOCATION_ID");
    }
    testing::write_fake_process(fresh, {.pid = 4242, .ppid = 4000, .argv = c.own_argv, .start_s = c.stat_start_s,
                                        .cgroup = c.cgroup});
    // The parent and an sshd above it complete the chain, because the start script may appear in a
    // parent's arguments instead of the process's own.
    testing::write_fake_process(fresh, {.pid = 4000, .ppid = 3000, .argv = c.parent_argv});
    testing::write_fake_process(fresh, {.pid = 3000, .ppid = 1, .argv = {"sshd: pi@pts/0"}});
    // Failure is the basic reply; rows with timestamps or a hanging systemctl put their own answer
    // on top of it.
    fresh.runner().on("systemctl", {.err = "Failed to connect to bus", .rc = 1});
    if (c.systemctl_hangs) {
      // The reply holds a plausible 12 s but needs 5 s against a limit of 1 s. If it were used,
      // the row would turn into a power-cycle start instead of the expected 300 s manual one.
      fresh.runner().on("systemctl", {.out = "12000000", .takes_s = 5.0});
    }
    if (c.exec_main) {
      fresh.runner().on_call([&](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
        const auto args = call.args();
        // The expected call has five arguments, show, unit, -p, property and --value, so the
        // property name is at index 3.
        if (call.program() != "systemctl" || args.size() != 5) {
          return std::nullopt;
        }
        if (args[3] == "ExecMainStartTimestampMonotonic") {
          return FakeProcesses::Reply{.out = *c.exec_main + "\n"};
        }
        if (args[3] == "ActiveEnterTimestampMonotonic" && c.active_enter) {
          return FakeProcesses::Reply{.out = *c.active_enter + "\n"};
        }
        // A property without a value is answered with an empty line and a successful exit, a
        // different case from a failing systemctl.
        return FakeProcesses::Reply{.out = "\n"};
      });
    }

    const StartInfo info = detect_damvex_start_mode();
    EXPECT_EQ(start_mode_value(info.mode), start_mode_value(c.mode)) << info.details;
    EXPECT_EQ(info.systemd_unit, c.unit);
    EXPECT_EQ(info.watch_path, c.watch);
    ASSERT_EQ(info.started_since_boot_s.has_value(), c.since_boot.has_value());
    if (c.since_boot) {
      // The stat file counts in clock ticks, not seconds, so a value that went through it may be
      // off by a small rounding step.
      EXPECT_NEAR(*info.started_since_boot_s, *c.since_boot, 0.01);
    }
    // This flag depends only on whether a unit was found. A service started by hand after 181 s
    // has the mode MANUAL_SYSTEMD_START and still reports false here.
    EXPECT_EQ(info.manual_start, !c.unit.has_value());
    EXPECT_FALSE(info.details.empty());
    for (const auto& call : fresh.runner().calls_of("systemctl")) {
      const auto args = call.args();
      ASSERT_EQ(args.size(), 5U) << call.text();
      EXPECT_EQ(args[0], "show");
      EXPECT_EQ(args[1], *c.unit);
      EXPECT_EQ(args[2], "-p");
      EXPECT_EQ(args[4], "--value");
      // The short limit keeps a stuck systemctl from holding up the start for long.
      EXPECT_EQ(call.timeout_s, 1.0);
    }
    // systemctl is asked exactly when a unit is known; starts from a shell must not call it at
    // all.
    EXPECT_EQ(fresh.runner().calls_of("systemctl").empty(), !c.unit.has_value());
  }
}

TEST_F(StartupControlTest, StatLineIsSplitAtTheLastParenthesis) {
  TempRoot root;
  testing::make_self(root, 4242);
  // The command name itself contains parentheses, giving a line like "4242 (a) S 7 (b) ...".
  // Cutting at the first closing one would shift the fields after it and read the start time from
  // the wrong column.
  testing::write_fake_process(root, {.pid = 4242, .ppid = 1, .argv = {"/usr/bin/x"}, .comm = "a) S 7 (b", .start_s = 77});
  const StartInfo info = detect_damvex_start_mode();
  ASSERT_TRUE(info.started_since_boot_s.has_value());
  EXPECT_NEAR(*info.started_since_boot_s, 77.0, 0.01);
}

TEST_F(StartupControlTest, UnreadableProcCountsAsUnknown) {
  TempRoot root;
  // No process entry is written after this, so command line, cgroup and stat cannot be read.
  // Detection must then return empty optionals, not invented defaults such as 0 s.
  testing::make_self(root, 4242);
  const StartInfo info = detect_damvex_start_mode();
  EXPECT_EQ(info.mode, StartMode::OTHER);
  EXPECT_FALSE(info.started_since_boot_s.has_value());
  EXPECT_FALSE(info.watch_path.has_value());
}

// The restart reason and the start mode decide the boot-log line.
TEST_F(StartupControlTest, StartReason) {
  struct Case {
    std::string name;
    // Content of the restart marker; nullopt means that there is no such file, which is different
    // from an empty one.
    std::optional<std::string> marker;
    bool autostart;
    std::string previous_version;
    std::string expected;
  };
  const std::string updated = "Neustart nach Programmaktualisierung auf " + version;
  // A marker comes before any version comparison. Just its first line counts, with trailing
  // blanks, tabs and the carriage return cut off, and an empty one gives the watchdog text. An
  // update marker gets the running version in place of the one it names. Without a marker, a
  // changed version matters only for an autostart, and an empty previous version does not count as
  // a change.
  const std::vector<Case> cases = {
      {"empty first line", std::string("\nReboot nach x\n"), true, "", "Systemstart nach Watchdog Check"},
      {"empty file", std::string(""), false, "", "Systemstart nach Watchdog Check"},
      {"first line without trailing blanks", std::string("Reboot nach Heartbeat Timeout: main  \t\r\nmehr\n"), false,
       "", "Reboot nach Heartbeat Timeout: main"},
      {"update marker of the installer", std::string("Neustart nach Programmaktualisierung auf v6.5 (01.01.2026)\n"),
       false, "", updated},
      {"update marker without a version", std::string("Neustart nach Programmaktualisierung"), false, "", updated},
      {"autostart after a version change", std::nullopt, true, "v6.5 (01.01.2026)", updated},
      {"manual start after a version change", std::nullopt, false, "v6.5 (01.01.2026)", "Programmstart (unbekannt)"},
      {"autostart, same version", std::nullopt, true, version, "automatischer Programmstart nach PowerCycle"},
      {"autostart, no version recorded", std::nullopt, true, "", "automatischer Programmstart nach PowerCycle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot fresh;
    testing::make_self(fresh, 4242);
    // The program name matches no start script, so without an invocation id the mode is OTHER and
    // the reason comes out as unknown.
    testing::write_fake_process(fresh, {.pid = 4242, .ppid = 1, .argv = {"/usr/local/bin/controller"}, .start_s = 20});
    if (c.autostart) {
      ::setenv("INVOCATION_ID", "5c0e1d2a", 1);
      // This gives 20 s after boot for every property asked, well inside the 180 s that count as a
      // power cycle.
      fresh.runner().on("systemctl", {.out = "20000000"});
    } else {
      ::unsetenv("INVOCATION_ID");
    }
    if (c.marker) {
      fresh.write("/var/www/html/reboot_alive.dat", *c.marker);
    }
    startup_previous_program_version.set(c.previous_version);
    interactive_session = !c.autostart;

    EXPECT_EQ(write_start_reason_to_bootlog(), c.expected);
    const std::string bootlog = fresh.read("/var/www/html/bootlog.log");
    EXPECT_EQ(count_of(bootlog, "\n"), 1U) << bootlog;
    // Something precedes the reason on the line, so the check looks for the separator, the full
    // text and the newline straight after it.
    EXPECT_NE(bootlog.find(": " + c.expected + "\n"), std::string::npos) << bootlog;
    // The marker is used up by the call; if it stayed, the next start would report the same reason
    // again.
    EXPECT_FALSE(fresh.exists("/var/www/html/reboot_alive.dat"));
    EXPECT_EQ(interactive_session.load(), !c.autostart);
  }
}

// The marker lies in the web root: a link or hard link planted there to a sealed file (a queued
// mail) brings none of it into the boot log, which the web server shows.
TEST_F(StartupControlTest, APlantedMarkerBringsNoSealedLineIntoTheBootLog) {
  // Both kinds are needed: a symbolic link can be told apart by its file type, but a hard link is
  // simply a second name for the same regular file.
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "link");
    TempRoot fresh;
    testing::make_self(fresh, 4242);
    testing::write_fake_process(fresh, {.pid = 4242, .ppid = 1, .argv = {"/usr/local/bin/controller"}, .start_s = 20});
    ::unsetenv("INVOCATION_ID");
    fresh.write("/var/www/html/email.0001", "Subject: geheime Zeile\n");
    const std::string mail = fresh.path("/var/www/html/email.0001");
    const std::string marker = fresh.path("/var/www/html/reboot_alive.dat");
    // Mode 0600 is what makes the mail sealed here: group and others have no access to it.
    ASSERT_EQ(::chmod(mail.c_str(), 0600), 0);
    ASSERT_EQ(hard ? ::link(mail.c_str(), marker.c_str()) : ::symlink(mail.c_str(), marker.c_str()), 0);
    interactive_session = true;

    // The marker's presence still counts, so the result is the general watchdog text, the same as
    // for an empty file, and not the line behind the link.
    EXPECT_EQ(write_start_reason_to_bootlog(), "Systemstart nach Watchdog Check");
    EXPECT_EQ(fresh.read("/var/www/html/bootlog.log").find("geheim"), std::string::npos);
    // The mail must also survive unchanged, so dealing with the marker may neither empty nor
    // rewrite the file it leads to.
    EXPECT_EQ(fresh.read("/var/www/html/email.0001"), "Subject: geheime Zeile\n");
  }
}

}  // namespace
}  // namespace damvex
