// Tank cycles in the whole program: a tank that fills with the running time stops the
// dehumidifier, its owner empties it and holds the button; the first emptying starts capture, the
// second validates the cycle's full report, and from then on the minute lines show the fill.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

TEST(TankCycleRun, TheSecondEmptyingValidatesTheFullAndTheFillShows) {
  TempRoot root;
  const SimRun run = run_simulator(
      root.dir(), event_run({"--minutes", "16", "--humidity", "65", "--tank-capacity", "3", "--owner-empties-after", "3"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ASSERT_TRUE(run.has("tank full")) << run.out;
  ASSERT_TRUE(run.has("tank emptied")) << run.out;

  std::vector<std::string> types;
  std::optional<long long> validated_ts;
  std::istringstream events(root.read("/var/www/html/damvex_fuellstand/damvex_fuellstand_events.jsonl"));
  for (std::string line; std::getline(events, line);) {
    const nlohmann::ordered_json e = parse_json(line);
    const std::string type = e["type"];
    if (type == "capture_started" || type == "tank_full" || type == "tank_full_validated" || type == "tank_emptied" ||
        type == "class_library_staged" || type == "class_library_published") {
      types.push_back(type);
    }
    if (type == "tank_full_validated") {
      EXPECT_EQ(e["context"]["validation_reason"], "validated_complete") << line;
      validated_ts = e["ts"].get<long long>();
    }
  }
  ASSERT_GE(types.size(), 6U) << root.read("/var/www/html/damvex_fuellstand/damvex_fuellstand_events.jsonl");
  // The cycle's analysis stages its candidate after the full report; the validation publishes it.
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 6),
            (std::vector<std::string>{"capture_started", "tank_full", "class_library_staged", "class_library_published",
                                      "tank_full_validated", "tank_emptied"}));
  EXPECT_EQ(parse_json(root.read("/var/www/html/damvex_fuellstand/damvex_fuellstand_classes.json"))["training_cycles"]
                .size(),
            1U);

  const std::optional<double> emptied_again = [&]() -> std::optional<double> {
    const std::vector<std::string> emptied = run.events("tank emptied");
    return emptied.size() >= 2 ? std::optional<double>(trace_time(emptied[1])) : std::nullopt;
  }();
  ASSERT_TRUE(emptied_again) << run.out;
  bool percentage_after = false;
  for (const std::string& line : run.events("minute ")) {
    const std::string tank = line.substr(line.find(" tank=") + 6);
    if (trace_time(line) < *emptied_again) {
      EXPECT_EQ(tank, "n/v") << line;
    } else if (trace_time(line) > *emptied_again + 60) {
      EXPECT_TRUE(tank.ends_with(" %")) << line;
      percentage_after = true;
    }
  }
  EXPECT_TRUE(percentage_after) << run.out;
}

}  // namespace
}  // namespace damvex::testing
