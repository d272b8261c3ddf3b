// A full water tank in the whole program: the simulated dehumidifier stops drawing current while
// its relay stays on, the device lights the fault pattern, mails the owner and keeps the fault in
// its file, and two working minutes after the tank went back the fault is over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

TEST(TankFullRun, TheStoppedCompressorIsAFullTankUntilThePowerComesBack) {
  TempRoot root;
  std::vector<std::string> options{"--minutes", "12", "--humidity", "65", "--tank-full-at", "09:18",
                                   "--tank-emptied-at", "09:22"};
  // A mail account, so that the mail engine keeps the queue (offline, it sends nothing).
  for (const char* entry : {"email_empfaenger=owner@example.org", "email_sender=device@example.org",
                            "email_smtp_server=smtp.example.org", "email_sender_user=device",
                            "email_sender_password=geheim1"}) {
    options.push_back("--setting");
    options.push_back(entry);
  }
  const SimRun run = run_simulator(root.dir(), event_run(options));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::vector<std::string> minutes = run.events("minute ");
  ASSERT_EQ(minutes.size(), 12U) << run.out;
  ASSERT_EQ(minute_after_nine(minutes.front()), 16) << minutes.front();
  for (const std::string& line : minutes) {
    const int m = minute_after_nine(line);
    const bool full = m >= 18 && m < 22;
    EXPECT_NE(line.find(full ? " P=0 " : " P=192 "), std::string::npos) << line;
    EXPECT_NE(line.find(" relay=on "), std::string::npos) << line;
    // Confirmed in the second still minute; over with the second working one.
    const bool fault = m >= 19 && m < 23;
    EXPECT_NE(line.find(fault ? " led=fault" : " led=normal"), std::string::npos) << line;
  }
  bool fault_mail = false;
  for (const std::string& name : root.queued_mails()) {
    fault_mail = fault_mail ||
                 root.read("/var/www/html/" + name).find("Subject: =?iso-8859-1?Q?Ger=E4test=F6rung?=") != std::string::npos;
  }
  EXPECT_TRUE(fault_mail);
  EXPECT_FALSE(root.exists("/var/www/html/geraetestoerung.dat"));
}

}  // namespace
}  // namespace damvex::testing
