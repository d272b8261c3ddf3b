// The tank tracker in the whole program: a device whose tank cycle 3 runs writes every relay-on
// minute of a humid room to the cycle's raw file and checkpoints its score once.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/temp_root.hpp"
#include "tank/tank_store.hpp"

namespace damvex::testing {
namespace {

// One JSON document per line. A line feed at the end of the file yields no extra entry, but a
// blank line in between would go to parse_json as empty text.
std::vector<nlohmann::ordered_json> json_lines(const std::string& text) {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(parse_json(line));
  }
  return out;
}

TEST(TankTrackerRun, EveryRelayOnMinuteGoesToTheCyclesRawFile) {
  TempRoot root;
  const std::string dir = "/var/www/html/damvex_fuellstand/";
  // The run takes up a cycle already under way. Its id and start time come back in the name of the
  // raw file, cycle_3_1773000000.jsonl, so the values must match the path read below.
  nlohmann::ordered_json state = initial_tank_state();
  state["cycle_id"] = 3;
  state["capture_started"] = true;
  state["cycle_started_ts"] = 1773000000;
  root.write(dir + "damvex_fuellstand_status.json", json_text(state));

  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "4", "--humidity", "65"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  std::size_t on_minutes = 0;
  for (const std::string& line : run.events("minute ")) {
    on_minutes += line.find(" relay=on ") != std::string::npos ? 1 : 0;
  }
  // Without a single relay-on minute, the comparison of counts below would hold trivially as zero
  // against zero.
  ASSERT_GT(on_minutes, 0U) << run.out;
  const std::vector<nlohmann::ordered_json> raw =
      json_lines(root.read(dir + "damvex_fuellstand_raw/cycle_3_1773000000.jsonl"));
  ASSERT_EQ(raw.size(), on_minutes);
  for (const nlohmann::ordered_json& line : raw) {
    EXPECT_TRUE(line["class_key"].get<std::string>().starts_with("compressor|")) << json_text(line);
    EXPECT_EQ(line["cycle_id"], 3);
  }
  // Four minutes of running must give exactly one checkpoint event, and the score it saved must be
  // above zero in the state file.
  std::size_t checkpoints = 0;
  for (const nlohmann::ordered_json& e : json_lines(root.read(dir + "damvex_fuellstand_events.jsonl"))) {
    checkpoints += e["type"] == "checkpoint" ? 1 : 0;
  }
  EXPECT_EQ(checkpoints, 1U);
  EXPECT_GT(parse_json(root.read(dir + "damvex_fuellstand_status.json"))["score_accum_persisted"].get<double>(), 0.0);
}

}  // namespace
}  // namespace damvex::testing
