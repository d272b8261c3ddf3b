// The guided tank measurement in the whole program: the owner starts it in a humid room, weighs
// the tank and puts it back; the dehumidifier stays off from the start until the confirmation and
// then follows the control logic again.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

TEST(TankSessionRun, TheRelayStaysOffFromTheStartUntilTheTankIsConfirmed) {
  TempRoot root;
  // The loop begins at 09:16; the humid room keeps the relay on.
  const SimRun run = run_simulator(
      root.dir(),
      event_run({"--minutes", "8", "--humidity", "65", "--action", "09:17:00 tank_measurement_start", "--action",
                 R"(09:19:00 tank_measurement_record {"session_id": "sim-1", "method": "weight", )"
                 R"("final_result": "returned", "water_ml": 800})",
                 "--action", R"(09:20:00 tank_measurement_confirm_reinserted {"session_id": "sim-1"})", "--",
                 "-verbose"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The simulator numbers the action files in the order of the options: 0001 is the start, 0002
  // the record and 0003 the confirmation. Adding an action before one of them shifts these names
  // and the request ids in the log below.
  const std::optional<double> start = run.first("action action_sim_0001.json tank_measurement_start");
  const std::optional<double> confirm = run.first("action action_sim_0003.json tank_measurement_confirm_reinserted");
  ASSERT_TRUE(start && confirm) << run.out;

  // Trace times of three switchings of the relay: the last switch-on before the start, the first
  // switch-off from the start on, and the first switch-on after that start.
  std::optional<double> on_before;
  std::optional<double> off_at_start;
  std::optional<double> on_after;
  for (const std::string& line : run.trace) {
    const std::string event = trace_event(line);
    const double t = trace_time(line);
    if (event == "gpio 8 high") {
      // Pin 8 is the relay. With the start taken at 09:17 and the confirmation at 09:20, a
      // switch-on at 09:16 or just after 09:20 passes, while one at 09:18 fails.
      EXPECT_TRUE(t < *start || t >= *confirm) << "the relay went on during the session: " << line;
      if (t < *start) {
        on_before = t;
      } else if (!on_after) {
        on_after = t;
      }
    } else if (event == "gpio 8 low" && t >= *start && !off_at_start) {
      off_at_start = t;
    }
  }
  // All three must exist before they are dereferenced. on_before also keeps the test meaningful: a
  // relay that had never been on would stay off during the session without any measurement.
  ASSERT_TRUE(on_before && off_at_start && on_after) << run.out;
  // The bounds are in seconds, so the relay must react at once and not wait for the next minute
  // pass.
  EXPECT_LT(*off_at_start - *start, 1.5);
  EXPECT_LT(*on_after - *confirm, 1.5);

  const nlohmann::ordered_json status = parse_json(root.read("/var/www/html/damvex_tankmessung_status.json"));
  EXPECT_EQ(status["state"], "idle");
  EXPECT_EQ(status["message"], "Tankmessung abgeschlossen. Regelbetrieb fortgesetzt.");
  EXPECT_EQ(status["maintenance_active"], false);
  EXPECT_EQ(status["effective_output_on"], true);

  const std::string readings = root.read("/var/www/html/damvex_fuellstand/damvex_fuellstand_measurements.jsonl");
  // One line feed means one record, and only then can the whole file be parsed as a single JSON
  // document.
  ASSERT_EQ(std::count(readings.begin(), readings.end(), '\n'), 1) << readings;
  const nlohmann::ordered_json reading = parse_json(readings);
  EXPECT_EQ(reading["session_id"], "sim-1");
  EXPECT_EQ(reading["final_result"], "returned");
  EXPECT_EQ(reading["water_ml"], 800);

  const std::string log = root.read("/var/www/html/verbose.log");
  // The ids count the actions of the run. The session bears the id of the action that started it,
  // which is why the later actions name sim-1 as their session.
  for (const char* line : {"[Action] : ausgefuehrt action=tank_measurement_start request_id=sim-1",
                           "[Action] : ausgefuehrt action=tank_measurement_record request_id=sim-2",
                           "[Action] : ausgefuehrt action=tank_measurement_confirm_reinserted request_id=sim-3"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace damvex::testing
