// The ends of the start, each in a simulator run of its own over a fresh root.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/startup/instance_guard.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The reboot timer of the program's reboot, as the trace records it (nothing runs).
constexpr const char* reboot_timer =
    "cmd /usr/bin/systemd-run --on-active=5s --timer-property=AccuracySec=1s --timer-property=RandomizedDelaySec=0 "
    "/sbin/shutdown -r now";

TEST(StartExits, AnotherInstanceHoldingTheLockEndsTheStartBeforeAnyPinIsDriven) {
  TempRoot root;
  std::filesystem::create_directories(root.path(instance_lock_folder));
  const int fd = ::open(root.path(instance_lock_path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "1"}));
  ::close(fd);
  EXPECT_EQ(run.exit_code, 75) << run.out << run.err;
  EXPECT_TRUE(run.events("gpio").empty());
}

TEST(StartExits, NoSensorStopsTheSystemWithExitCodeZero) {
  TempRoot root;
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "1", "--no-sensor"}));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string boot = root.read("/var/www/html/bootlog.log");
  const std::size_t no_sensor = boot.find("Keinen Sensor erkannt. Hardware pruefen!");
  ASSERT_NE(no_sensor, std::string::npos) << boot;
  EXPECT_NE(boot.find("System angehalten. Manueller Neustart erforderlich.", no_sensor), std::string::npos);
  EXPECT_FALSE(root.exists("/var/www/html/aktualwerte.dat"));
  EXPECT_FALSE(root.exists("/var/www/html/quarnivo_identity.json"));
  EXPECT_FALSE(run.has("loop"));
  EXPECT_FALSE(run.has("sigterm"));
}

TEST(StartExits, ButtonHeldAtTheStartResetsKeepsTheOutputsLitUntilReleaseAndReboots) {
  TempRoot root;
  // A timetable of an earlier life: the factory reset deletes it.
  root.write("/var/www/html/schaltzeit.js", "var sheetData = [];\n");
  // Long enough that the lamp test and the reset end first.
  constexpr double release_s = 60.0;
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "1", "--button-held", std::to_string(release_s)}));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_FALSE(root.exists("/var/www/html/schaltzeit.js"));
  EXPECT_TRUE(run.has("cmd /usr/bin/nmcli"));

  // After the lamp test (each pin high once, then low) the three go high again together and stay
  // so until the release, which the trace stamps from the moment the program claims the button.
  const std::optional<double> start = run.first("button 22 pressed");
  ASSERT_TRUE(start);
  for (const char* pin : {"7", "12", "8"}) {
    const std::vector<std::string> highs = run.events(std::string("gpio ") + pin + " high");
    const std::vector<std::string> lows = run.events(std::string("gpio ") + pin + " low");
    ASSERT_EQ(highs.size(), 2u) << pin;
    ASSERT_GE(lows.size(), 3u) << pin;
    EXPECT_LT(trace_time(highs[1]), *start + release_s) << pin;
    EXPECT_GE(trace_time(lows[2]), *start + release_s) << pin;
  }
  const std::optional<double> reboot = run.first(reboot_timer);
  ASSERT_TRUE(reboot) << run.out;
  EXPECT_GE(*reboot, *start + release_s);
  EXPECT_FALSE(root.exists("/var/www/html/reboot_alive.dat"));
  EXPECT_FALSE(run.has("loop"));
}

TEST(StartExits, HostNameChangedBySettingsRebootsOnceBeforeTheFirstMinutePass) {
  TempRoot root;
  const SimRun first = run_simulator(root.dir(), event_run({"--minutes", "1", "--hostname", "raspberrypi"}));
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(root.read("/var/www/html/reboot_alive.dat"), "Reboot nach Anpassung des Hostnamens\n");
  EXPECT_TRUE(first.has(reboot_timer)) << first.out;
  EXPECT_FALSE(first.has("loop"));
  EXPECT_TRUE(first.events("minute ").empty());
  EXPECT_EQ(root.read("/etc/hostname"), "quarnivo\n");

  // Started again on the same root, the names agree: no second reboot, the loop runs.
  const SimRun second = run_simulator(root.dir(), event_run({"--minutes", "1"}));
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_FALSE(second.has(reboot_timer));
  EXPECT_EQ(second.events("minute ").size(), 1u);
  EXPECT_TRUE(contains(root.read("/var/www/html/bootlog.log"), "Reboot nach Anpassung des Hostnamens"));
}

TEST(StartKinds, VerboseIsANormalStartWithTheVerboseLog) {
  TempRoot root;
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "1", "--", "-verbose"}));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.events("minute ").size(), 1u);
  EXPECT_TRUE(contains(root.read("/var/www/html/bootlog.log"),
                       "Verbose-Log durch Startparameter -verbose erzwungen; die Config-Einstellung wird ueberstimmt"));
  EXPECT_TRUE(contains(root.read("/var/www/html/verbose.log"), "[Main]"));
}

TEST(StartExits, AFailureEscapingAStepEndsWithCodeOneAndItsErrorOnStandardError) {
  TempRoot root;
  // /proc/cpuinfo that cannot be read: the serial number, and with it the start, cannot go on.
  std::filesystem::create_directories(root.path("/proc/cpuinfo"));
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "1"}));
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  // The journal is standard output; standard error holds only the failure, "<type>: <text>".
  EXPECT_NE(run.err.find(": "), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.find("[INFO]") == std::string::npos) << run.err;
  EXPECT_FALSE(root.exists("/var/www/html/reboot_alive.dat"));
  EXPECT_TRUE(run.events("gpio").empty());
}

}  // namespace
}  // namespace damvex::testing
