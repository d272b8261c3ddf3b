// A full water tank on a device without a power meter: the simulated dehumidifier stops drying
// from the start, the flat humidity curve tells the full tank at run minute 25, the owner gets a
// "high" mail, and once the tank is back the falling curve confirms the emptying.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "support/temp_root.hpp"
#include "support/checked.hpp"

namespace damvex::testing {
namespace {

TEST(HumidityCurveRun, AFlatCurveIsAFullTankAndAFallingOneItsEmptying) {
  TempRoot root;
  std::vector<std::string> options{"--minutes", "45", "--humidity", "75", "--power-meter", "fixed",
                                   "--tank-full-at", "09:15", "--tank-emptied-at", "09:43"};
  for (const char* entry : {"email_empfaenger=owner@example.org", "email_sender=device@example.org",
                            "email_smtp_server=smtp.example.org", "email_sender_user=device",
                            "email_sender_password=geheim1"}) {
    options.push_back("--setting");
    options.push_back(entry);
  }
  options.push_back("--");
  options.push_back("-verbose");
  const SimRun run = run_simulator(root.dir(), event_run(options));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::vector<std::string> minutes = run.events("minute ");
  ASSERT_EQ(minutes.size(), 45U) << run.out;
  ASSERT_EQ(minute_after_nine(minutes.front()), 16) << minutes.front();
  int fault_from = 0;
  int fault_until = 0;
  for (const std::string& line : minutes) {
    EXPECT_NE(line.find(" relay=on "), std::string::npos) << line;
    const bool fault = line.find(" led=fault") != std::string::npos;
    if (fault && fault_from == 0) {
      fault_from = minute_after_nine(line);
    }
    if (fault) {
      fault_until = minute_after_nine(line);
    }
  }
  // Switched on at 09:16: the 25th run minute is 09:41.
  EXPECT_EQ(fault_from, 41);
  EXPECT_GT(fault_until, 43);
  EXPECT_NE(testing::last_of(minutes).find(" led=normal"), std::string::npos) << testing::last_of(minutes);
  bool high_fault_mail = false;
  for (const std::string& name : root.queued_mails()) {
    const std::string mail = root.read("/var/www/html/" + name);
    high_fault_mail = high_fault_mail || (mail.find("Subject: =?iso-8859-1?Q?Ger=E4test=F6rung?=") != std::string::npos &&
                                          mail.find("X-Priority: 2") != std::string::npos);
  }
  EXPECT_TRUE(high_fault_mail);
  const std::string verbose = root.read("/var/www/html/verbose.log");
  const std::size_t first = verbose.find("Leerkandidat 1/10");
  const std::size_t tenth = verbose.find("Leerkandidat 10/10");
  const std::size_t confirmed = verbose.find("Tankleerung bestaetigt");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(tenth, std::string::npos);
  ASSERT_NE(confirmed, std::string::npos);
  EXPECT_LT(first, tenth);
  EXPECT_LT(tenth, confirmed);
  EXPECT_FALSE(root.exists("/var/www/html/geraetestoerung.dat"));
}

}  // namespace
}  // namespace damvex::testing
