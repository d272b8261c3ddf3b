// What is installed beside the program must agree with what the program expects of it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/startup/privileges.hpp"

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

}  // namespace
}  // namespace damvex::testing
