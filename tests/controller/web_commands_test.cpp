#include "controller/web_commands.hpp"

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace damvex {
namespace {

class PendingCommands : public testing::RootTest {};

TEST_F(PendingCommands, EveryCommandFileGoesAndIsCounted) {
  root.write("/var/www/html/action_a.json", "{}");
  root.write("/var/www/html/action_b.json", "{}");
  root.write("/var/www/html/action_c.txt", "keep");
  root.write("/var/www/html/damvex_config_json.tmp", "keep");
  EXPECT_EQ(clear_pending_action_files("system_reboot"), 2);
  EXPECT_FALSE(root.exists("/var/www/html/action_a.json"));
  EXPECT_FALSE(root.exists("/var/www/html/action_b.json"));
  EXPECT_TRUE(root.exists("/var/www/html/action_c.txt"));
  EXPECT_TRUE(root.exists("/var/www/html/damvex_config_json.tmp"));
  const std::string log = root.read("/var/www/html/verbose.log");
  EXPECT_NE(log.find("2 Action-Datei(en) geloescht grund=system_reboot"), std::string::npos) << log;

  EXPECT_EQ(clear_pending_action_files("system_reboot"), 0);
  EXPECT_EQ(root.read("/var/www/html/verbose.log"), log);  // nothing deleted: no line
}

TEST_F(PendingCommands, AFileThatCannotBeDeletedIsLoggedAndTheNextFollows) {
  root.write("/var/www/html/action_a.json", "{}");
  root.write("/var/www/html/action_b.json", "{}");
  root.runner().on("rm", {"-f", "--", root.path("/var/www/html/action_a.json")},
                   {.out = "", .err = "rm: Operation not permitted", .rc = 1});
  EXPECT_EQ(clear_pending_action_files("system_shutdown"), 1);
  EXPECT_TRUE(root.exists("/var/www/html/action_a.json"));
  EXPECT_FALSE(root.exists("/var/www/html/action_b.json"));
  const std::string log = root.read("/var/www/html/verbose.log");
  EXPECT_NE(log.find("Tumkbspr fehlgeschlagen datei=" + root.path("/var/www/html/action_a.json") +
                     ": rm: Operation not permitted"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace damvex
