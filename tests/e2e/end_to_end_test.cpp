// The whole program, start-up and minute loop, in the simulator: each case runs it as a child
// process over a fresh root and reads what it left there and in its trace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "support/temp_root.hpp"
#include "support/checked.hpp"

namespace damvex::testing {
namespace {

constexpr int run_minutes = 10;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, ',');) {
    fields.push_back(field);
  }
  return fields;
}

// The minute of the day of a minute line ("minute 09:15 ...").
int minute_of(const std::string& trace_line) {
  const std::string event = trace_event(trace_line);
  return std::stoi(event.substr(7, 2)) * 60 + std::stoi(event.substr(10, 2));
}

struct Room {
  const char* name;
  int humidity;
  bool dehumidifies;
};

void PrintTo(const Room& room, std::ostream* os) { *os << room.name; }

class RoomRun : public ::testing::TestWithParam<Room> {};

TEST_P(RoomRun, RunsTenMinutesAndEndsOnTheStopRequest) {
  const Room room = GetParam();
  TempRoot root;
  const SimRun run = run_simulator(
      root.dir(), event_run({"--minutes", std::to_string(run_minutes), "--humidity", std::to_string(room.humidity)}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const std::vector<std::string> boot = lines_of(root.read("/var/www/html/bootlog.log"));
  ASSERT_GE(boot.size(), 6u);
  EXPECT_EQ(boot[0], std::string(136, '-'));
  EXPECT_EQ(boot[1].rfind("Stand: v", 0), 0u) << boot[1];
  EXPECT_EQ(boot[2].rfind("Seriennummer: 1000-0000-a1b2-c3d4, MAC-Adresse: dc:a6:32:01:02:03", 0), 0u) << boot[2];
  EXPECT_EQ(boot[3], "QR-Code Perlato: http://127.0.0.1:9/createdeviceqr.php?sn=1000-0000-a1b2-c3d4");
  // The journal's "Benutzerkontext:     root" with its run of four blanks folded to one.
  EXPECT_EQ(boot[4], "Benutzerkontext:  root (headless operation) [Headlessbetrieb ohne Bildschirm]");
  EXPECT_EQ(boot[5], "");
  EXPECT_NE(testing::last_of(boot).find("Programm mit STOP SERVICE normal beendet"), std::string::npos)
      << testing::last_of(boot);

  EXPECT_TRUE(root.exists("/var/www/html/aktualwerte.dat"));
  // The system watchdog never restarted the device: its reboot would have to go through the timer.
  EXPECT_TRUE(run.events("cmd /usr/bin/systemd-run").empty()) << run.out;
  EXPECT_FALSE(root.exists("/var/www/html/reboot_alive.dat"));

  const std::vector<std::string> minutes = run.events("minute ");
  ASSERT_EQ(minutes.size(), static_cast<std::size_t>(run_minutes));
  const int first_minute = minute_of(minutes.front());
  const std::vector<std::string> day = lines_of(root.read("/var/www/html/messdaten_2026.06.10.csv"));
  ASSERT_EQ(day.size(), 1441u);
  for (int m = first_minute; m < first_minute + run_minutes; ++m) {
    const std::vector<std::string> row = split(day[static_cast<std::size_t>(m) + 1]);
    ASSERT_EQ(row.size(), 8u);
    EXPECT_EQ(std::stoi(row[0]), m);
    EXPECT_NE(std::stod(row[2]), 0.0) << "temperature of minute " << m;
    EXPECT_NE(std::stod(row[4]), 0.0) << "humidity of minute " << m;
    EXPECT_EQ(row[1], room.dehumidifies ? "1" : "0") << "switching of minute " << m;
  }

  const std::optional<double> loop = run.first("loop");
  ASSERT_TRUE(loop);
  const std::vector<std::string> relay = run.events("gpio 8 high");
  if (room.dehumidifies) {
    // The relay follows the first minute pass, in the second in which the loop shows; the lamp
    // test is the only earlier high.
    ASSERT_EQ(relay.size(), 2u);
    EXPECT_NEAR(trace_time(relay[1]), *loop, 1.0);
  } else {
    EXPECT_EQ(relay.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Rooms, RoomRun,
                         ::testing::Values(Room{"humid", 65, true}, Room{"dry", 40, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The lamp test: status LED, WLAN LED and relay high 1 s apart, all low 1 s after the relay, before
// anything else drives them.
TEST(LampTest, LightsTheThreeOutputsInTurn) {
  TempRoot root;
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "1", "--no-sensor"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::vector<std::string> edges;
  for (const std::string& line : run.trace) {
    const std::string event = trace_event(line);
    if (event.rfind("gpio 7 ", 0) == 0 || event.rfind("gpio 12 ", 0) == 0 || event.rfind("gpio 8 ", 0) == 0) {
      edges.push_back(line);
    }
  }
  ASSERT_GE(edges.size(), 9u);
  // Set-up: all three low.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(trace_event(edges[i]).find(" low"), std::string::npos) << edges[i];
  }
  EXPECT_EQ(trace_event(edges[3]), "gpio 7 high");
  EXPECT_EQ(trace_event(edges[4]), "gpio 12 high");
  EXPECT_EQ(trace_event(edges[5]), "gpio 8 high");
  // Each phase lasts its second exactly: in event time nothing else takes time.
  const auto phase = [&](std::size_t from, std::size_t to) { return trace_time(edges[to]) - trace_time(edges[from]); };
  for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{3, 4}, {4, 5}, {5, 6}}) {
    EXPECT_NEAR(phase(from, to), 1.0, 0.001) << edges[from] << " / " << edges[to];
  }
  for (std::size_t i = 6; i < 9; ++i) {
    EXPECT_NE(trace_event(edges[i]).find(" low"), std::string::npos) << edges[i];
    EXPECT_NEAR(phase(6, i), 0.0, 0.001) << edges[i];
  }
}

// A start that resumes an interrupted tank measurement: the tank may be out, so neither the lamp
// test nor the humid room's minute passes drive the relay before the owner's confirmation; the
// LEDs still light.
TEST(LampTest, AResumedTankMeasurementKeepsTheRelayLow) {
  TempRoot root;
  root.write("/var/www/html/damvex_tankmessung_status.json",
             R"({"state": "ready_for_removal", "session_id": "s7", "software_demand_on": true})");
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "2", "--humidity", "65"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(run.events("gpio 8 high").empty()) << run.out;
  EXPECT_FALSE(run.events("gpio 7 high").empty()) << run.out;
  EXPECT_FALSE(run.events("gpio 12 high").empty()) << run.out;
  EXPECT_EQ(run.events("minute ").size(), 2u);
}

// A whole simulated day across midnight: every minute has its pass and its row, the day change
// comes at 00:00, and nothing makes the watchdog restart the device.
TEST(DayRun, ADayFromNoonToNoonKeepsEveryMinuteAndChangesTheDayAtMidnight) {
  TempRoot root;
  constexpr int day_minutes = 1440;
  const SimRun run = run_simulator(
      root.dir(), {"--start", "2026-06-10 12:00:00", "--minutes", std::to_string(day_minutes), "--humidity", "65"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::vector<std::string> minutes = run.events("minute ");
  ASSERT_EQ(minutes.size(), static_cast<std::size_t>(day_minutes));
  const int first = minute_of(minutes.front());
  for (std::size_t k = 0; k < minutes.size(); ++k) {
    ASSERT_EQ(minute_of(minutes[k]), (first + static_cast<int>(k)) % 1440) << minutes[k];
  }
  EXPECT_NE(trace_event(minutes[static_cast<std::size_t>(1440 - first)]).find("minute 00:00 "), std::string::npos);

  // Both day files hold the run's minutes: the rest of the first day and the start of the second.
  const std::vector<std::string> today = lines_of(root.read("/var/www/html/messdaten_2026.06.10.csv"));
  const std::vector<std::string> tomorrow = lines_of(root.read("/var/www/html/messdaten_2026.06.11.csv"));
  ASSERT_EQ(today.size(), 1441u);
  ASSERT_EQ(tomorrow.size(), 1441u);
  for (int m = 0; m < day_minutes; ++m) {
    const int minute = (first + m) % 1440;
    const std::vector<std::string>& day = first + m < 1440 ? today : tomorrow;
    const std::vector<std::string> row = split(day[static_cast<std::size_t>(minute) + 1]);
    ASSERT_EQ(row.size(), 8u) << minute;
    EXPECT_NE(std::stod(row[4]), 0.0) << "humidity of minute " << minute << (first + m < 1440 ? " today" : " tomorrow");
  }

  EXPECT_TRUE(run.events("cmd /usr/bin/systemd-run").empty()) << run.out;
  EXPECT_FALSE(root.exists("/var/www/html/reboot_alive.dat"));
  EXPECT_EQ(root.read("/var/www/html/bootlog.log").find("Timeout"), std::string::npos);
  EXPECT_TRUE(run.has("report minutes="));
}

// Event time does not depend on the machine: the same options give the same run.
TEST(EventTime, TwoRunsWithTheSameOptionsWriteTheSameMinuteLines) {
  std::vector<std::vector<std::string>> lines;
  for (int i = 0; i < 2; ++i) {
    TempRoot root;
    const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "5", "--humidity", "70", "--random-seed", "7"}));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::vector<std::string> events;
    for (const std::string& line : run.events("minute ")) {
      events.push_back(trace_event(line));
    }
    ASSERT_EQ(events.size(), 5u);
    lines.push_back(events);
  }
  EXPECT_EQ(lines[0], lines[1]);
}

// ---- climate alarms

// The subjects of the mails in the queue.
std::vector<std::string> queued_subjects(const TempRoot& root) {
  std::vector<std::string> subjects;
  for (const std::string& name : root.queued_mails()) {
    for (const std::string& line : lines_of(root.read("/var/www/html/" + name))) {
      if (line.rfind("Subject: ", 0) == 0) {
        subjects.push_back(line.substr(9, line.find_last_not_of('\r') - 8));
        break;
      }
    }
  }
  return subjects;
}

std::string saved_wert(const TempRoot& root, const std::string& key) {
  const std::string text = root.read("/var/www/html/damvex_config_json.dat");
  const std::size_t entry = text.find("\"" + key + "\"");
  const std::size_t wert = text.find("\"Wert\": \"", entry);
  if (entry == std::string::npos || wert == std::string::npos) {
    return "";
  }
  const std::size_t from = wert + 9;
  return text.substr(from, text.find('"', from) - from);
}

TEST(ClimateAlarmRun, AHumidRoomRaisesTheDewPointAlarm) {
  TempRoot root;
  const SimRun run = run_simulator(
      root.dir(), event_run(with_mail_account({"--minutes", std::to_string(run_minutes), "--humidity", "82",
                                               "--temperature", "20"})));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::vector<std::string> minutes = run.events("minute ");
  ASSERT_EQ(minutes.size(), static_cast<std::size_t>(run_minutes));
  for (const std::string& line : minutes) {
    EXPECT_NE(line.find(" led=sos"), std::string::npos) << line;
  }
  EXPECT_EQ(saved_wert(root, "config_variable_014"), "50");
  EXPECT_EQ(saved_wert(root, "config_variable_016"), "30");
  EXPECT_THAT(queued_subjects(root), ::testing::Contains("Taupunktalarm"));
  // The run-on keeps the table on for S = 240 minutes and more from the first alarm minute.
  const std::vector<std::string> day = lines_of(root.read("/var/www/html/messdaten_2026.06.10.csv"));
  ASSERT_EQ(day.size(), 1441u);
  const int first = minute_of(minutes.front());
  for (int m = first; m < first + 240; ++m) {
    ASSERT_EQ(split(day[static_cast<std::size_t>(m) + 1]).at(1), "1") << "switching of minute " << m;
  }
  EXPECT_TRUE(run.events("http ").empty());
}

TEST(ClimateAlarmRun, ARoomMonitorAsksItsNeighbourOnce) {
  TempRoot root;
  const SimRun run = run_simulator(
      root.dir(), event_run({"--minutes", std::to_string(run_minutes), "--humidity", "82", "--temperature", "20",
                             "--setting", "leistungsaufnahme_entfeuchter_watt=0", "--setting",
                             "remote_luftentfeuchter_hostname=http://nachbar.test/"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::vector<std::string> requests = run.events("http ");
  ASSERT_EQ(requests.size(), 1u) << run.out;
  EXPECT_EQ(trace_event(requests[0]), "http GET http://nachbar.test/damvex_remote.php");
}

TEST(ClimateAlarmRun, ASuddenMoistureEntryIsMailed) {
  TempRoot root;
  const SimRun run = run_simulator(
      root.dir(), event_run(with_mail_account({"--minutes", std::to_string(run_minutes), "--humidity", "65",
                                               "--humidity-step", "09:17", "12"})));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(queued_subjects(root), ::testing::Contains("Feuchtigkeitseintrag erkannt"));
}

// The outdoor values from a neighbour's file; once the neighbour refuses, the last good values
// serve from the cache. Event time: in free-running time a slow build may reach its first status
// file only after the neighbour has stopped.
TEST(OutdoorRun, TheLastGoodNeighbourValuesServeAfterItStops) {
  TempRoot root;
  const SimRun run = run_simulator(
      root.dir(), event_run({"--minutes", "6", "--neighbour-outdoor", "12.5,80", "--neighbour-off-at", "09:17", "--",
                             "-verbose"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::vector<std::string> requests = run.events("http ");
  ASSERT_GE(requests.size(), 4u) << run.out;
  EXPECT_EQ(trace_event(requests[0]), "http GET http://nachbar.test/aktualwerte_outdoor.dat");
  const std::string verbose = root.read("/var/www/html/verbose.log");
  const std::size_t fetched = verbose.find("Aussentemperatur (Nachbargeraet) = 12.5 C, Aussenluftfeuchtigkeit = 80.0%");
  const std::size_t cached = verbose.find("nutze letzte gueltige Aussenwerte aus Cache");
  ASSERT_NE(fetched, std::string::npos) << verbose;
  ASSERT_NE(cached, std::string::npos) << verbose;
  EXPECT_LT(fetched, cached);
  EXPECT_THAT(root.read("/var/www/html/aktualwerte.dat"), ::testing::HasSubstr("(12.5&deg;"));
}

// The BLE loop: at the orderly end its thread has ended before the stop
// reports the loop stopped.
TEST(BleLoopRun, TheLoopEndsCompletelyWithinTheStop) {
  TempRoot root;
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "2", "--", "-verbose"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string verbose = root.read("/var/www/html/verbose.log");
  const std::size_t loop_end = verbose.find("Shutdown vollstaendig; thread_alive=False, loop_closed=True");
  ASSERT_NE(loop_end, std::string::npos) << verbose;
  EXPECT_LT(loop_end, verbose.find("ble_loop_stopped=ja"));
}

// ---- economy pause

// A leaky room keeps the humidity above the maximum while the dehumidifier runs, with low points
// of the water content that no longer fall: after a measuring period of 20 minutes the economy
// pause stops it.
TEST(EconomyPauseRun, ALeakyRoomEndsInTheEconomyPause) {
  TempRoot root;
  std::vector<std::string> options = with_mail_account(
      {"--minutes", "40", "--room", "leaky", "--humidity", "65", "--setting", "plomvar_dauer_inminuten=20"});
  options.insert(options.end(), {"--", "-verbose"});
  const SimRun run = run_simulator(root.dir(), event_run(options));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const std::string verbose = root.read("/var/www/html/verbose.log");
  EXPECT_THAT(verbose, ::testing::HasSubstr("Auswertung in 00h.01m moeglich"));
  EXPECT_THAT(verbose, ::testing::HasSubstr("Plomvar aktiviert bei Minute"));
  const std::vector<std::string> minutes = run.events("minute ");
  ASSERT_EQ(minutes.size(), 40u);
  std::size_t first_pause = minutes.size();
  for (std::size_t k = 0; k < minutes.size(); ++k) {
    if (minutes[k].find(" led=plomvar") != std::string::npos) {
      first_pause = std::min(first_pause, k);
    }
  }
  // Not before the dehumidifier has run for the period, and then for good.
  ASSERT_GE(first_pause, 20u) << run.out;
  ASSERT_LT(first_pause, minutes.size()) << run.out;
  for (std::size_t k = 0; k < minutes.size(); ++k) {
    const bool pause = k >= first_pause;
    EXPECT_EQ(minutes[k].find(" relay=off led=plomvar") != std::string::npos, pause) << minutes[k];
    EXPECT_EQ(minutes[k].find(" relay=on ") != std::string::npos, !pause) << minutes[k];
  }
  EXPECT_EQ(saved_wert(root, "config_variable_016"), "36");
  EXPECT_EQ(saved_wert(root, "config_variable_014"), "55");
  EXPECT_THAT(queued_subjects(root), ::testing::Contains("=?iso-8859-1?Q?Plomvar?="));
}

// ---- remote access

// A client logged in before the start, with an end time two minutes after it: the stop thread
// logs it out within one of its passes after that end.
TEST(RemoteAccessRun, TheStopThreadEndsTheAccessOnTime) {
  TempRoot root;
  root.write("/var/www/html/tailscale_lock.txt", "2026-06-10 09:16:50");
  const SimRun run =
      run_simulator(root.dir(), event_run({"--minutes", "4", "--tailscale-active"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::optional<double> start = run.first("start ");
  ASSERT_TRUE(start);
  const std::vector<std::string> logouts = run.events("cmd /usr/bin/tailscale logout");
  ASSERT_EQ(logouts.size(), 1u) << run.out;
  const double end = *start + 120.0;
  EXPECT_GE(trace_time(logouts[0]), end);
  EXPECT_LE(trace_time(logouts[0]), end + 25.0);
  EXPECT_EQ(root.read("/var/www/html/tailscale_daten.txt"), "Status: abgemeldet\nIPv4: n/v\nIPv6: n/v\n");
  EXPECT_FALSE(root.exists("/var/www/html/tailscale_lock.txt"));
}

TEST(WlanRun, TheSettingsTakeTheLiveWlanAndThePassphraseStaysInTheSettingsFile) {
  TempRoot root;
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "1"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string config = root.read("/var/www/html/damvex_config_json.dat");
  EXPECT_THAT(config, ::testing::HasSubstr("\"Simulation\""));
  EXPECT_THAT(config, ::testing::HasSubstr("\"sim-wlan-4711\""));
  EXPECT_TRUE(root.queued_mails().empty());
  const std::string boot = root.read("/var/www/html/bootlog.log");
  EXPECT_THAT(boot, ::testing::ContainsRegex("SSID: +Simulation"));
  EXPECT_THAT(boot, ::testing::ContainsRegex("PSK: +\\*\\*\\*\\*\\*\\*\\*\\*"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.dir())) {
    const std::string name = entry.path().filename().string();
    // A link leads out of the root (/proc/<pid>/exe names the simulator itself).
    if (entry.is_symlink() || !entry.is_regular_file() || name == "damvex_config_json.dat" ||
        name == "damvex_config_json.bak") {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("sim-wlan-4711"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(run.out.find("sim-wlan-4711"), std::string::npos);
}

}  // namespace
}  // namespace damvex::testing
