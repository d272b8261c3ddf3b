// Plug mode in the whole program: a simulated SEM6000 plug switches and measures the
// dehumidifier, from the start-up's plug check to the stop's switch-off.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

constexpr const char* sim_plug = "C0:5A:00:00:00:01";
constexpr const char* sim_plug_pin = "5938";

TEST(PlugModeRun, OnePlugSwitchesAndMeasuresTheDehumidifier) {
  TempRoot root;
  const SimRun run = run_simulator(root.dir(), event_run({"--plugs", "1", "--minutes", "5", "--humidity", "65"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const std::optional<double> relay_high = run.first("gpio 8 high");
  const std::optional<double> plug_on = run.first(std::string("plug ") + sim_plug + " on");
  const std::optional<double> sigterm = run.first("sigterm");
  ASSERT_TRUE(relay_high && plug_on && sigterm) << run.out;
  EXPECT_GE(*plug_on, *relay_high);
  bool off_after_stop = false;
  for (const std::string& line : run.events(std::string("plug ") + sim_plug + " off")) {
    off_after_stop = off_after_stop || trace_time(line) >= *sigterm;
  }
  EXPECT_TRUE(off_after_stop) << "the stop did not switch the plug off";

  // The polled watts, and the same watts in the day file's power column.
  bool polled = false;
  bool recorded = false;
  for (const std::string& line : run.events("minute ")) {
    polled = polled || line.find(" plugW=192") != std::string::npos;
    recorded = recorded || line.find(" P=192 ") != std::string::npos;
  }
  EXPECT_TRUE(polled) << run.out;
  EXPECT_TRUE(recorded) << run.out;
  EXPECT_NE(root.read("/var/www/html/bootlog.log").find("BLE Startstatus: Standard 1/1 verfuegbar"), std::string::npos)
      << root.read("/var/www/html/bootlog.log");

  // The PIN stands in the device file only.
  for (const std::string& line : run.trace) {
    EXPECT_EQ(line.find(sim_plug_pin), std::string::npos) << line;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.dir())) {
    // A link leads out of what the controller wrote (the simulated process's exe is the simulator's binary).
    if (entry.is_symlink() || !entry.is_regular_file() || entry.path().filename() == "damvex_sem6000_json.dat") {
      continue;
    }
    const std::string text = root.read("/" + std::filesystem::relative(entry.path(), root.dir()).string());
    EXPECT_EQ(text.find(sim_plug_pin), std::string::npos) << entry.path();
  }
}

// The owner removes the last plug on the plug page and types 175 W on the settings page: that is
// the power from then on, and the next start switches the dehumidifier on the relay.
TEST(PlugModeRun, ThePowerTheOwnerSetsAfterTheLastPlugStaysForTheNextStart) {
  TempRoot root;
  root.write("/sim-input/webconfig.json", std::string(R"({"active_tp": [], "active": [{"address": ")") + sim_plug +
                                              R"(", "pin": "", "name": "Voltcraft", "action": "entfernen"}],
    "passive": [], "nocommunication": []})");
  const SimRun first = run_simulator(
      root.dir(), event_run({"--plugs", "1", "--minutes", "4", "--humidity", "50", "--web-file",
                             "09:16:20 damvex_sem6000_json_webconfig.dat=" + root.path("/sim-input/webconfig.json"),
                             "--action", "09:16:30 ble_config_apply", "--web-setting",
                             "leistungsaufnahme_entfeuchter_watt=175", "--action", "09:17:30 config_reload", "--",
                             "-verbose"}));
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_FALSE(root.exists("/var/www/html/damvex_sem6000_json.dat"));
  const nlohmann::ordered_json stored = parse_json(root.read("/var/www/html/damvex_config_json.dat"));
  EXPECT_EQ(stored["config"][config_key(11)]["Wert"], "175");

  root.write("/var/www/html/bootlog.log", "");
  const SimRun second =
      run_simulator(root.dir(), event_run({"--minutes", "3", "--humidity", "75", "--power-meter", "fixed"}));
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(root.read("/var/www/html/bootlog.log").find("Raummonitor"), std::string::npos)
      << root.read("/var/www/html/bootlog.log");
  // The lamp test, then the dehumidifier.
  EXPECT_GE(second.events("gpio 8 high").size(), 2U) << second.out;
}

}  // namespace
}  // namespace damvex::testing
