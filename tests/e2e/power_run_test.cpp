// The current sensor in the whole program: the simulated room's converter swings while the relay
// is on, and an owner's calibration holds the relay on until the save.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

// Runs the simulator as a child process on a fresh TempRoot and judges it by two records: the
// timestamped trace with its gpio, action and minute lines, and the files left below
// /var/www/html. The exit code is asserted first, with the child's output as the message. The
// calibration test then takes the times of its two actions from the trace and measures the relay's
// edges and the minute lines against them.
TEST(PowerRun, AHumidRoomShowsTheSensorsWattsWhileTheRelayIsOn) {
  TempRoot root;
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "5", "--humidity", "65"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::vector<std::string> minutes = run.events("minute ");
  // The exact count also keeps the loop below from passing on an empty trace.
  ASSERT_EQ(minutes.size(), 5U);
  for (const std::string& line : minutes) {
    EXPECT_NE(line.find(" P=192 "), std::string::npos) << line;
    EXPECT_NE(line.find(" relay=on "), std::string::npos) << line;
  }
  EXPECT_NE(root.read("/var/www/html/bootlog.log").find("AD-Wandler: interner Sensor"), std::string::npos);
}

TEST(PowerRun, ACalibrationHoldsTheRelayOnUntilItsSave) {
  TempRoot root;
  // The loop begins at 09:16; the table stays off in the dry room.
  const SimRun run = run_simulator(
      root.dir(),
      event_run(with_mail_account({"--minutes", "5", "--humidity", "40", "--action", "09:16:10 power_calibration_start",
                                   "--action", "09:18:10 power_calibration_save {\"measured_watts\":180}"})));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::optional<double> start = run.first("action action_sim_0001.json power_calibration_start");
  const std::optional<double> save = run.first("action action_sim_0002.json power_calibration_save");
  // Both times are dereferenced from here on, so a missing action has to end the test.
  ASSERT_TRUE(start && save) << run.out;

  std::optional<double> first_high;
  std::optional<double> low_after_save;
  for (const std::string& line : run.trace) {
    const std::string event = trace_event(line);
    const double t = trace_time(line);
    if (event.rfind("gpio 8 high", 0) == 0 && t >= *start && !first_high) {
      first_high = t;
    }
    if (event.rfind("gpio 8 low", 0) == 0 && t > *start) {
      // Checked for each low after the start, so even a short drop fails; only the first one is
      // kept for the delay.
      EXPECT_GE(t, *save) << "the relay went low during the calibration: " << line;
      if (!low_after_save) {
        low_after_save = t;
      }
    }
  }
  ASSERT_TRUE(first_high && low_after_save) << run.out;
  EXPECT_LT(*first_high - *start, 1.5);
  EXPECT_LT(*low_after_save - *save, 1.5);
  for (const std::string& line : run.events("minute ")) {
    const double t = trace_time(line);
    // The one-second margins skip minute lines close to a switch. With the start at 09:16:10 and
    // the save at 09:18:10, a line at 09:17:00 must show the relay on, one at 09:19:00 off with 0
    // W.
    if (t > *start + 1 && t < *save) {
      EXPECT_NE(line.find(" relay=on "), std::string::npos) << line;
    } else if (t > *save + 1) {
      EXPECT_NE(line.find(" P=0 "), std::string::npos) << line;
      EXPECT_NE(line.find(" relay=off "), std::string::npos) << line;
    }
  }

  EXPECT_TRUE(root.exists("/var/www/html/device_off.dat"));
  // The 180 is the measured_watts of the save action; the whole text is compared, so an extra line
  // fails too.
  EXPECT_EQ(root.read("/var/www/html/leistungskalibrierung.dat"), "Eich_Last,180\nEich_Amplitude,300\n");
  EXPECT_NE(root.read("/var/www/html/bootlog.log").find("Kalibrierung der Luftentfeuchterleistung mit 180W erfolgt."),
            std::string::npos);
  bool change_mail = false;
  for (const std::string& name : root.queued_mails()) {
    // One matching mail is enough; the umlaut is searched in its encoded form, as the queued file
    // holds it.
    change_mail = change_mail || root.read("/var/www/html/" + name).find("Konfigurations=E4nderung") != std::string::npos;
  }
  EXPECT_TRUE(change_mail);
}

}  // namespace
}  // namespace damvex::testing
