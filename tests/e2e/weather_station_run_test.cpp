// The weather station's receiver over whole runs, with the simulator's station pushing in event
// time: what others plant at the outdoor file's temporary and a full card must neither end the
// receiver nor reboot the device; the station's values keep coming every minute, and each cause
// is told once.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/text/text.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

constexpr const char* outdoor_file = "/var/www/html/aktualwerte_outdoor.dat";
constexpr const char* outdoor_temporary = "/var/www/html/aktualwerte_outdoor.dat.tmp";
// The reboot timer of the program's reboot (the system watchdog's included), as the trace records it.
constexpr const char* reboot_timer_command = "cmd /usr/bin/systemd-run";

// Seconds of the day of "HH:MM:SS".
int seconds_of(const std::string& text) {
  return std::stoi(text.substr(0, 2)) * 3600 + std::stoi(text.substr(3, 2)) * 60 + std::stoi(text.substr(6, 2));
}

// What holds for every run, whatever it met: it ended in order, nothing rebooted, and at every
// minute line (half a minute into its minute) the receiver's last reading with values was at most
// a minute old, to the last line.
void expect_values_every_minute_without_reboot(const TempRoot& root, const SimRun& run, std::size_t minutes) {
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_FALSE(run.has(reboot_timer_command)) << run.out;
  EXPECT_FALSE(root.exists("/var/www/html/reboot_alive.dat"));
  EXPECT_GE(run.events("station push").size(), 2 * minutes);
  const std::vector<std::string> lines = run.events("minute ");
  ASSERT_EQ(lines.size(), minutes) << run.out;
  for (const std::string& line : lines) {
    const std::size_t at = line.find(" reading=");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string reading = line.substr(at + 9, 8);
    ASSERT_EQ(reading.size(), 8U) << line;
    ASSERT_NE(reading[0], '-') << "no values from the station: " << line;
    const int shown_at = seconds_of(line.substr(line.find("minute ") + 7, 5) + ":30");
    const int age = shown_at - seconds_of(reading);
    EXPECT_GE(age, 0) << line;
    EXPECT_LE(age, 60) << line;
  }
}

// The journal's lines about the outdoor file, by what they say (the root's path left out): each
// cause is told at most once in a run, however many uploads met it.
std::map<std::string, int> outdoor_lines_by_cause(const TempRoot& root, const SimRun& run) {
  std::map<std::string, int> causes;
  for (std::string line : split_lines(run.out)) {
    if (line.find("aktualwerte_outdoor") == std::string::npos || line.find("[CRITICAL]") == std::string::npos) {
      continue;
    }
    for (std::size_t at = line.find(root.dir()); at != std::string::npos; at = line.find(root.dir())) {
      line.erase(at, root.dir().size());
    }
    const std::size_t message = line.find("Message: ");
    ++causes[message == std::string::npos ? line : line.substr(message)];
  }
  return causes;
}

void expect_each_cause_told_once(const TempRoot& root, const SimRun& run) {
  for (const auto& [cause, lines] : outdoor_lines_by_cause(root, run)) {
    EXPECT_EQ(lines, 1) << cause;
  }
}

// A folder at the temporary of the outdoor file before the start, then the card full from 09:25;
// the next start on the card that is still full, with the folder still there if it was not moved.
TEST(WeatherStationRun, APlantedTemporaryThenAFullCardOverTwoStartsNeitherRebootNorStopTheValues) {
  TempRoot root;
  const SimRun first = run_simulator(
      root.dir(), {"--start", "2026-06-10 09:14:50", "--minutes", "20", "--weather-station", "--plant",
                   std::string(outdoor_temporary) + "=dir", "--disk-full-at", "09:25"});
  ASSERT_TRUE(first.has("disk full"));
  expect_values_every_minute_without_reboot(root, first, 20);
  expect_each_cause_told_once(root, first);
  EXPECT_FALSE(outdoor_lines_by_cause(root, first).empty()) << "the failed write is told";

  // The folder at the temporary's old name holds no write up: the uploads before the card filled
  // wrote the file, and the full card has its own line.
  EXPECT_FALSE(std::filesystem::is_directory(root.path(outdoor_temporary)));
  const std::string written = root.read(outdoor_file);
  ASSERT_GE(written.size(), 19U) << written;
  EXPECT_EQ(written.substr(0, 11), "10.06.2026 ");
  EXPECT_LT(written.substr(11, 8), "09:25:00") << written;
  bool full_card_told = false;
  for (const auto& [cause, lines] : outdoor_lines_by_cause(root, first)) {
    full_card_told = full_card_told || cause.find("No space left on device") != std::string::npos;
  }
  EXPECT_TRUE(full_card_told);

  const SimRun second = run_simulator(root.dir(), {"--start", "2026-06-10 09:40:00", "--minutes", "10",
                                                   "--weather-station", "--disk-full-at", "09:40"});
  ASSERT_TRUE(second.has("disk full"));
  expect_values_every_minute_without_reboot(root, second, 10);
  expect_each_cause_told_once(root, second);
}

// The plant and the full card together from the start: the first write after the start meets
// both, and the receiver still delivers every minute.
TEST(WeatherStationRun, APlantedTemporaryOnAFullCardFromTheStartStopsNoValues) {
  TempRoot root;
  const SimRun run =
      run_simulator(root.dir(), {"--start", "2026-06-10 09:14:50", "--minutes", "10", "--weather-station", "--plant",
                                 std::string(outdoor_temporary) + "=dir", "--disk-full-at", "09:14"});
  ASSERT_TRUE(run.has("disk full"));
  expect_values_every_minute_without_reboot(root, run, 10);
  expect_each_cause_told_once(root, run);
  EXPECT_FALSE(outdoor_lines_by_cause(root, run).empty()) << "the failed write is told";
}

// Without anything in the way the outdoor file follows the station's uploads, and two runs with
// the same options push and take the same uploads: the station runs on the fake clock.
TEST(WeatherStationRun, TheStationsPushesAreTheSameInEveryRun) {
  std::vector<std::vector<std::string>> seen;
  for (int i = 0; i < 2; ++i) {
    TempRoot root;
    const SimRun run = run_simulator(root.dir(), {"--start", "2026-06-10 09:14:50", "--minutes", "5",
                                                  "--weather-station", "--humidity", "70"});
    expect_values_every_minute_without_reboot(root, run, 5);
    EXPECT_TRUE(outdoor_lines_by_cause(root, run).empty()) << run.out;
    // Written at the last upload before the end: the station's outdoor values, the weather's.
    const std::vector<std::string> file = split_lines(root.read(outdoor_file));
    ASSERT_EQ(file.size(), 3U) << root.read(outdoor_file);
    EXPECT_EQ(file[1], "70.0");
    EXPECT_EQ(file[2], "18.0");
    std::vector<std::string> events;
    for (const std::string& line : run.trace) {
      const std::string event = trace_event(line);
      if (event.rfind("station ", 0) == 0 || event.rfind("minute ", 0) == 0) {
        events.push_back(line);
      }
    }
    seen.push_back(events);
  }
  EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace
}  // namespace damvex::testing
