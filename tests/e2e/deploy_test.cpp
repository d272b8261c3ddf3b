// What is installed beside the program must agree with what the program expects of it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "controller/switching/power.hpp"
#include "controller/switching/relay.hpp"
#include "foundation/device/program_ends.hpp"
#include "foundation/process/shutdown.hpp"
#include "foundation/startup/privileges.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/ble_recovery.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/plug_stop.hpp"

namespace damvex::testing {
namespace {

std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(DAMVEX_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Deploy, PolkitRuleIsTheOneTheStartInstalls) {
  EXPECT_EQ(source_file("deploy/10-nm-wifi-pi.rules"), polkit_rule_text("pi"));
}

TEST(Deploy, ServiceStartsTheProgramFileAndStopsOnlyItsMainProcess) {
  const std::string unit = source_file("deploy/damvex.service");
  for (const char* line : {"ExecStart=/home/pi/damvexkern.sh\n", "KillMode=process\n", "KillSignal=SIGTERM\n",
                           "User=root\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
}

// systemd kills what is still running at `TimeoutStopSec`; a kill before the stop's switch-off
// leaves the plugs on. The worst orderly end with four plugs must fit.
TEST(Deploy, ServiceWaitsForTheWorstOrderlyStop) {
  const std::string unit = source_file("deploy/damvex.service");
  const std::string key = "\nTimeoutStopSec=";
  const std::size_t at = unit.find(key);
  ASSERT_NE(at, std::string::npos);
  const double timeout_stop_s = std::stod(unit.substr(at + key.size()));

  constexpr int plugs = 4;
  const double attempt_s = ble_switch_attempt_limit_s + BleLoop::caller_margin_s;
  double switch_off_s = 0.0;  // one plug: each attempt, and the waits between them
  for (int i = 1; i <= stop_switch_off_attempts; ++i) {
    switch_off_s += attempt_s + (i < stop_switch_off_attempts ? ble_switch_first_retry_wait_s - 1.0 + i : 0.0);
  }
  const double exit_s = exit_blinks * 2 * exit_blink_s + 2 * end_command_timeout_s;  // sync, setterm
  const double worst_s = 2 * plug_power_wait_s  // a minute pass under way waits for both groups
                         + attempt_s             // a worker attempt ahead of the stop's in the loop
                         + ble_recovery_stop_wait_s  // a Bluetooth repair under way ends first
                         + plugs * switch_off_s + relais_lock_wait_s + shutdown_thread_end_timeout_s +
                         ble_loop_stop_timeout_s + exit_s;
  EXPECT_GE(timeout_stop_s, worst_s);
  EXPECT_NEAR(worst_s, 293.4, 1e-9) << "the unit's comment gives the sum";
}

}  // namespace
}  // namespace damvex::testing
