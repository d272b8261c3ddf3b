/*
 * Checks the mail status that is kept in memory and also written as a small HTML paragraph into a
 * page in the web root. `set_realtime_mailstatus` updates both, and a failure to write the page
 * neither throws nor undoes the state in memory. Failures are injected through the fake file
 * system, and their reports are read from the error log entry or from captured standard output.
 */
#include "foundation/mail/mail_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "foundation/logs/logs.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MailStatusTest : public RootTest {};

TEST_F(MailStatusTest, KeepsTheStateAndRewritesTheFileForWwwData) {
  EXPECT_EQ(last_realtime_mailstatus(), (MailStatus{"testing", "ungepr&uuml;ft"}));
  // The old text is longer than the new one, so a rewrite that did not shorten the file would
  // leave a visible tail.
  root.write("/var/www/html/damvex_realtime_mailtest.php", "<p class=\"testing\">alt und viel laenger</p>");
  set_realtime_mailstatus("error", "warte auf Internetverbindung...");
  EXPECT_EQ(root.read("/var/www/html/damvex_realtime_mailtest.php"),
            "<p class=\"error\">warte auf Internetverbindung...</p>");
  EXPECT_EQ(last_realtime_mailstatus(), (MailStatus{"error", "warte auf Internetverbindung..."}));
  EXPECT_THAT(root.owners_given("/var/www/html/damvex_realtime_mailtest.php"), ElementsAre("www-data"));
  // Through a descriptor: no process is started for it.
  EXPECT_TRUE(root.runner().calls_of("chown").empty());
}

TEST_F(MailStatusTest, AFileFailureReachesOnlyTheErrorLog) {
  root.fs().fail_owner_changes(EIO);
  EXPECT_NO_THROW(set_realtime_mailstatus("success", "erfolgreich"));
  EXPECT_EQ(last_realtime_mailstatus(), (MailStatus{"success", "erfolgreich"}));
  EXPECT_THAT(last_programmerrorlog_entry.get(), HasSubstr("chown www-data fehlgeschlagen"));
}

// Every status change writes the page: on a full card each would fail.
TEST_F(MailStatusTest, AFullCardKeepsTheLastPageAndIsToldOnceUntilAWriteGetsThrough) {
  const std::string page = "/var/www/html/damvex_realtime_mailtest.php";
  // The journal's CRITICAL lines: the error log itself is full too.
  std::string journal;
  ::testing::internal::CaptureStdout();
  // Each call adds the output captured since the last one to `journal` and starts a new capture.
  // The count is therefore a running total over the test: 1, then 2, then 3.
  const auto told = [&] {
    journal += ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    int n = 0;
    std::istringstream lines(journal);
    for (std::string line; std::getline(lines, line);) {
      n += line.find("[CRITICAL]") != std::string::npos && line.find("damvex_realtime_mailtest.php") != std::string::npos;
    }
    return n;
  };
  set_realtime_mailstatus("testing", "ungepr&uuml;ft");
  root.fs().set_no_space(true);
  // Ten failing writes with changing texts must yield a single report, so it cannot depend on the
  // status being the same as before.
  for (int i = 0; i < 5; ++i) {
    set_realtime_mailstatus("error", "fehlgeschlagen");
    set_realtime_mailstatus("testing", "Sendevorgang...");
  }
  EXPECT_EQ(root.read(page), "<p class=\"testing\">ungepr&uuml;ft</p>");
  EXPECT_EQ(last_realtime_mailstatus(), (MailStatus{"testing", "Sendevorgang..."}));
  EXPECT_EQ(told(), 1);

  // The chown failing as well is another failure, told once too.
  root.fs().set_no_space(false);
  root.fs().fail_owner_changes(EIO);
  set_realtime_mailstatus("error", "fehlgeschlagen");
  set_realtime_mailstatus("error", "fehlgeschlagen");
  EXPECT_EQ(told(), 2);

  // A good write: the next failure is told again.
  root.fs().fail_owner_changes(0);
  // This write succeeds including the change of owner, which is what allows the next full card to
  // be reported again.
  set_realtime_mailstatus("success", "erfolgreich");
  EXPECT_EQ(root.read(page), "<p class=\"success\">erfolgreich</p>");
  root.fs().set_no_space(true);
  set_realtime_mailstatus("error", "fehlgeschlagen");
  EXPECT_EQ(told(), 3);
  (void)::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace damvex::testing
