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
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "3"}));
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

// The network watchdog checks 605 s after the threads start, shortly before the minute loop
// begins; a local fault gets a reconnect at the first check and the radio off and on at the
// second. A usable WLAN gets no repair at all.
TEST(NetworkRun, TheNetworkWatchdogRepairsALocalFaultAndLeavesAUsableWlanAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> wlan;
    bool repairs;
  };
  for (const Case& c : {Case{"local fault", {"--wlan", "local-fault"}, true}, Case{"usable", {}, false}}) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    std::vector<std::string> options = {"--minutes", "22", "--setting", "wlan_ssid=Zuhause"};
    options.insert(options.end(), c.wlan.begin(), c.wlan.end());
    const SimRun run = run_simulator(root.dir(), event_run(options));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::vector<std::string> checks = run.events("cmd /usr/bin/nmcli -t -f GENERAL.STATE");
    ASSERT_GE(checks.size(), 2u);
    const double first = trace_time(checks[0]);
    const double second = trace_time(checks[1]);
    ASSERT_TRUE(run.first("loop"));
    EXPECT_GT(first, *run.first("loop") + 500.0);
    EXPECT_LE(first, *run.first("loop") + 605.0);
    EXPECT_GE(second - first, 605.0 - 0.001);  // the trace keeps milliseconds
    EXPECT_LT(second - first, 640.0);
    const std::string boot = root.read("/var/www/html/bootlog.log");
    EXPECT_EQ(boot.find("WLAN-Verbindung verloren auf wlan0") != std::string::npos, c.repairs) << boot;
    const std::vector<std::string> ups = run.events("cmd /usr/bin/nmcli connection up ");
    const std::vector<std::string> offs = run.events("cmd /usr/bin/nmcli radio wifi off");
    const std::vector<std::string> ons = run.events("cmd /usr/bin/nmcli radio wifi on");
    if (!c.repairs) {
      EXPECT_TRUE(ups.empty() && offs.empty() && ons.empty());
      EXPECT_FALSE(run.has("cmd /usr/bin/systemctl restart NetworkManager"));
      continue;
    }
    ASSERT_FALSE(ups.empty());
    EXPECT_GE(trace_time(ups[0]), first);
    EXPECT_LT(trace_time(ups[0]), second);
    ASSERT_EQ(offs.size(), 1u);
    ASSERT_EQ(ons.size(), 1u);
    EXPECT_GE(trace_time(offs[0]), second);
    EXPECT_DOUBLE_EQ(trace_time(ons[0]) - trace_time(offs[0]), 15.0);
  }
}

}  // namespace
}  // namespace damvex::testing
