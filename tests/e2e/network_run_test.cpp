// The network state of a simulated start: the wait finds the gateway and the WLAN interface, and
// the internet check runs on its period in the background.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/text/text.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

TEST(NetworkRun, TheStartFindsTheNetworkAndTheInternetCheckRunsEvery47Seconds) {
  TempRoot root;
  const SimRun run = run_simulator(root.dir(), event_run({"--speed", "60", "--minutes", "3"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string boot = root.read("/var/www/html/bootlog.log");
  EXPECT_NE(boot.find(formatiere_statuszeile("Default Gateway:", "192.168.1.1")), std::string::npos) << boot;
  EXPECT_NE(boot.find(formatiere_statuszeile("WLAN Interface:", "wlan0")), std::string::npos) << boot;

  // The simulator has no internet: every check makes its four passes. A check begins with the
  // first target's single echo after a quiet spell of the pings.
  int checks = 0;
  double last_ping = -1e9;
  for (const std::string& line : run.events("cmd /usr/bin/ping ")) {
    const double at = trace_time(line);
    if (at - last_ping > 30.0) {
      ++checks;
      EXPECT_NE(trace_event(line).find("ping -c1 -4 -W2 1.1.1.1"), std::string::npos) << line;
    }
    last_ping = at;
  }
  EXPECT_GE(checks, 3) << run.out;
}

}  // namespace
}  // namespace damvex::testing
