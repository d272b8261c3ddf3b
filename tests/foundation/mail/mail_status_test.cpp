#include "foundation/mail/mail_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/logs/logs.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MailStatusTest : public RootTest {};

TEST_F(MailStatusTest, KeepsTheStateAndRewritesTheFileForWwwData) {
  EXPECT_EQ(last_realtime_mailstatus(), (MailStatus{"testing", "ungepr&uuml;ft"}));
  root.write("/var/www/html/damvex_realtime_mailtest.php", "<p class=\"testing\">alt und viel laenger</p>");
  set_realtime_mailstatus("error", "warte auf Internetverbindung...");
  EXPECT_EQ(root.read("/var/www/html/damvex_realtime_mailtest.php"),
            "<p class=\"error\">warte auf Internetverbindung...</p>");
  EXPECT_EQ(last_realtime_mailstatus(), (MailStatus{"error", "warte auf Internetverbindung..."}));
  const std::vector<FakeProcesses::Call> chowns = root.runner().calls_of("chown");
  ASSERT_FALSE(chowns.empty());
  EXPECT_THAT(chowns.back().args(),
              ElementsAre("-h", "www-data", "--", root.path("/var/www/html/damvex_realtime_mailtest.php")));
}

TEST_F(MailStatusTest, AFileFailureReachesOnlyTheErrorLog) {
  root.runner().on("chown", {.err = "chown: Operation not permitted", .rc = 1});
  EXPECT_NO_THROW(set_realtime_mailstatus("success", "erfolgreich"));
  EXPECT_EQ(last_realtime_mailstatus(), (MailStatus{"success", "erfolgreich"}));
  EXPECT_THAT(last_programmerrorlog_entry.get(), HasSubstr("chown www-data fehlgeschlagen"));
}

}  // namespace
}  // namespace damvex::testing
