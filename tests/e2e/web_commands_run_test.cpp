// Command files that the front end places while the whole program runs in the simulator: the wait
// loop's pass picks them up within the second, in name order, and leaves none behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

TEST(WebCommandRun, TwoCommandsOfOneSecondRunInOptionOrderAndLeaveNoFile) {
  TempRoot root;
  // The start takes until about 09:16 and deletes what waits then; the loop runs from 09:16.
  const SimRun run = run_simulator(
      root.dir(), event_run({"--minutes", "3", "--action", "09:17:30 tank_measurement_start {\"volume_l\": 2.5}",
                             "--action", "09:17:30 gibt_es_nicht", "--", "-verbose"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const std::vector<std::string> placed = run.events("action ");
  ASSERT_EQ(placed.size(), 2U) << run.out;
  EXPECT_EQ(trace_event(placed[0]), "action action_sim_0001.json tank_measurement_start");
  EXPECT_EQ(trace_event(placed[1]), "action action_sim_0002.json gibt_es_nicht");

  // The tank command opens a session under its request id; the unknown one is refused after it.
  const std::string log = root.read("/var/www/html/verbose.log");
  const std::size_t tank = log.find("[Action] : ausgefuehrt action=tank_measurement_start request_id=sim-1");
  const std::size_t unknown = log.find(
      "[Action] : FEHLER action=gibt_es_nicht request_id=sim-2: Unbekannte oder nicht freigegebene Aktion: "
      "gibt_es_nicht");
  ASSERT_NE(tank, std::string::npos) << log;
  ASSERT_NE(unknown, std::string::npos) << log;
  EXPECT_LT(tank, unknown);
  const nlohmann::ordered_json status = parse_json(root.read("/var/www/html/damvex_tankmessung_status.json"));
  EXPECT_EQ(status["session_id"], "sim-1");
  EXPECT_NE(status["state"], "idle");

  for (const auto& entry : std::filesystem::directory_iterator(root.path("/var/www/html"))) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("action_") || name.starts_with("sim_action_")) << name;
  }
}


// The plug page's configuration, written by the front end while the program runs, then applied
// by its command: the plug without an answer keeps its place, the Standard plug measures.
TEST(WebCommandRun, ThePlugPagesConfigurationIsAppliedOnCommand) {
  TempRoot root;
  root.write("/sim-input/webconfig.json", R"({"active_tp": [],
    "active": [{"address": "AA:BB:CC:00:00:01", "pin": "8642", "name": "Voltcraft", "action": ""}],
    "passive": [{"address": "AA:BB:CC:00:00:02", "pin": "8642", "name": "Voltcraft", "action": "PIN reset"}],
    "nocommunication": []})");
  const SimRun run = run_simulator(
      root.dir(), event_run({"--minutes", "3", "--web-file",
                             "09:17:20 damvex_sem6000_json_webconfig.dat=" + root.path("/sim-input/webconfig.json"),
                             "--action", "09:17:30 ble_config_apply", "--", "-verbose"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ASSERT_EQ(run.events("webfile ").size(), 1U) << run.out;

  EXPECT_FALSE(root.exists("/var/www/html/damvex_sem6000_json_webconfig.dat"));
  const std::string device = root.read("/var/www/html/damvex_sem6000_json.dat");
  EXPECT_NE(device.find("\"active\": [\n    {\n      \"address\": \"AA:BB:CC:00:00:01\""), std::string::npos) << device;
  EXPECT_NE(device.find("\"passive\": [\n    {\n      \"address\": \"AA:BB:CC:00:00:02\""), std::string::npos) << device;
  const std::string log = root.read("/var/www/html/verbose.log");
  EXPECT_NE(log.find("[webconfig PIN reset] : Reset auf Werks-PIN fuer AA:BB:CC:00:00:02 fehlgeschlagen (status="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Action] : BLE-Konfiguration uebernommen request_id=sim-1"), std::string::npos);
  EXPECT_NE(root.read("/var/www/html/bootlog.log").find("benutze externen Bluetooth Sensor [MAC:AA:BB:CC:00:00:01"),
            std::string::npos);
  const std::string status = root.read("/var/www/html/aktualwerte.dat");
  std::string last = status.substr(0, status.find_last_not_of('\n') + 1);
  last = last.substr(last.find_last_of('\n') + 1);
  EXPECT_EQ(last, "bluetooth_adapter") << status;
  EXPECT_EQ(log.find("8642"), std::string::npos) << "a PIN in the verbose log";
}

}  // namespace
}  // namespace damvex::testing
