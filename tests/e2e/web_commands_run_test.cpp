// Command files that the front end places while the whole program runs in the simulator: the wait
// loop's pass picks them up within the second, in name order, and leaves none behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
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

  const std::string log = root.read("/var/www/html/verbose.log");
  const std::size_t tank = log.find("[Action] : FEHLER action=tank_measurement_start request_id=sim-1: ");
  const std::size_t unknown = log.find(
      "[Action] : FEHLER action=gibt_es_nicht request_id=sim-2: Unbekannte oder nicht freigegebene Aktion: "
      "gibt_es_nicht");
  ASSERT_NE(tank, std::string::npos) << log;
  ASSERT_NE(unknown, std::string::npos) << log;
  EXPECT_LT(tank, unknown);

  for (const auto& entry : std::filesystem::directory_iterator(root.path("/var/www/html"))) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("action_") || name.starts_with("sim_action_")) << name;
  }
}

}  // namespace
}  // namespace damvex::testing
