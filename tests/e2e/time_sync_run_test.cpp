// Time synchronisation in the whole program: a simulated device has no network, so no time server
// answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> time_commands(const SimRun& run) {
  std::vector<std::string> found;
  for (const char* program : {"cmd /usr/bin/timedatectl", "cmd /usr/bin/ntpdate", "cmd /usr/bin/sntp"}) {
    for (const std::string& line : run.events(program)) {
      found.push_back(trace_event(line));
    }
  }
  return found;
}

// The internal clock holds for the run in which no server answered: the owner's server stays the
// setting, and the next start tries it again.
TEST(TimeSyncRun, WithoutAnyServerTheInternalClockHoldsForThatRunOnly) {
  TempRoot root;
  const std::vector<std::string> options = event_run({"--minutes", "1"});

  const SimRun first = run_simulator(root.dir(), options);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_TRUE(first.has("cmd /usr/bin/timedatectl set-ntp false")) << first.out;
  EXPECT_TRUE(first.has("cmd /usr/bin/systemctl restart systemd-timesyncd.service"));
  EXPECT_FALSE(first.has("cmd /usr/bin/timedatectl set-ntp true"));
  EXPECT_THAT(root.read("/var/www/html/bootlog.log"), HasSubstr("Umstellung der Zeitquelle auf interne Uhr."));
  const nlohmann::ordered_json settings = parse_json(root.read("/var/www/html/damvex_config_json.dat"));
  EXPECT_EQ(settings["config"][config_key(7)]["Wert"], ntp_server_ip_default);

  root.write("/var/www/html/bootlog.log", "");
  const SimRun second = run_simulator(root.dir(), options);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_THAT(second.out, Not(HasSubstr("Es wird die interne Zeitquelle genutzt. Bitte manuell abgleichen.")));
  EXPECT_THAT(root.read("/var/www/html/bootlog.log"), HasSubstr(std::string("pruefe NTP-Server: ") + ntp_server_ip_default));
  EXPECT_TRUE(second.has("cmd /usr/bin/timedatectl set-ntp false"));
  EXPECT_FALSE(time_commands(second).empty());
}

}  // namespace
}  // namespace damvex::testing
