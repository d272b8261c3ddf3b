// The general web commands while the whole program runs in the simulator: a settings edit of the
// page takes effect at the next minute pass, the clock command reports that the device's network
// time refuses it, and a confirmed reboot goes out through the reboot timer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/temp_root.hpp"
#include "support/checked.hpp"

namespace damvex::testing {
namespace {

TEST(WebCommandHandlersRun, ASettingsEditActsAtTheNextMinutePass) {
  TempRoot root;
  const SimRun run = run_simulator(
      root.dir(), event_run({"--minutes", "4", "--humidity", "50", "--web-setting", "maximale_luftfeuchtigkeit=45",
                             "--action", "09:16:30 config_reload", "--", "-verbose"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const std::optional<double> placed = run.first("action action_sim_0001.json config_reload");
  const std::optional<double> start_pass_done = run.first("minute 09:16");
  const std::optional<double> next_pass_done = run.first("minute 09:17");
  ASSERT_TRUE(placed && start_pass_done && next_pass_done) << run.out;
  EXPECT_NE(trace_event(testing::first_of(run.events("minute 09:16"))).find("relay=off"), std::string::npos);
  // The lamp test, then the dehumidifier, first switched on by the minute pass that begins at the
  // next full minute after the command (its line follows at the pass's end).
  const std::vector<std::string> relay = run.events("gpio 8 high");
  ASSERT_EQ(relay.size(), 2U) << run.out;
  EXPECT_GT(trace_time(relay[1]), *start_pass_done);
  EXPECT_NEAR(trace_time(relay[1]) - *placed, 30.0, 1.0);
  EXPECT_LE(trace_time(relay[1]), *next_pass_done);

  const nlohmann::ordered_json stored = parse_json(root.read("/var/www/html/damvex_config_json.dat"));
  EXPECT_EQ(stored["config"][config_key(find_catalogue_entry("maximale_luftfeuchtigkeit")->nummer)]["Wert"], "45");
  EXPECT_FALSE(root.exists("/var/www/html/damvex_config_json.tmp"));
  EXPECT_NE(root.read("/var/www/html/verbose.log").find("Konfiguration neu geladen request_id=sim-1"),
            std::string::npos);
}

TEST(WebCommandHandlersRun, TheClockRefusalIsLoggedAndAConfirmedRebootUsesTheTimer) {
  TempRoot root;
  const SimRun run = run_simulator(
      root.dir(), event_run({"--minutes", "6", "--action", "09:16:40 system_time_set {\"datetime\": \"2026-06-10T12:00\"}",
                             "--action", "09:17:40 system_reboot {\"confirmed\": true}", "--", "-verbose"}));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;

  const std::string log = root.read("/var/www/html/verbose.log");
  EXPECT_NE(log.find("FEHLER action=system_time_set request_id=sim-1: Systemzeit konnte nicht gesetzt werden: "
                     "Failed to set time: Automatic time synchronization is enabled"),
            std::string::npos)
      << log;
  EXPECT_TRUE(run.has("cmd /usr/bin/timedatectl set-time 2026-06-10 12:00:01")) << run.out;
  const std::optional<double> reboot = run.first("action action_sim_0002.json system_reboot");
  const std::optional<double> timer = run.first("cmd /usr/bin/systemd-run");
  ASSERT_TRUE(reboot && timer) << run.out;
  EXPECT_GT(*timer, *reboot);
  EXPECT_FALSE(run.has("sigterm"));  // the reboot ended the run before --minutes would have
}

}  // namespace
}  // namespace damvex::testing
