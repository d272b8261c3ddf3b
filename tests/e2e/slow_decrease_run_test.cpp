// The slow-decrease detection in the whole program: a humid room into which moisture keeps coming
// while the dehumidifier runs, against a learned reference of 5.0 points.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "e2e/sim_child.hpp"
#include "support/mime_reader.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

TEST(SlowDecreaseRun, AFallFarBelowTheReferenceMailsAMoistureEntryAndStoresNothing) {
  TempRoot root;
  // Beside the root, which holds only what the program makes; it goes with the test, as the root does.
  struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } const seed{root.dir() + ".referenz"};
  const std::string& reference = seed.path;
  std::ofstream(reference) << "4\n20.0\n";
  std::vector<std::string> options{"--minutes", "65", "--humidity", "75", "--ingress", "09:14", "0.45",
                                   "--seed", "damvex_referenz.dat=" + reference};
  for (const char* entry : {"email_empfaenger=owner@example.org", "email_sender=device@example.org",
                            "email_smtp_server=smtp.example.org", "email_sender_user=device",
                            "email_sender_password=geheim1"}) {
    options.push_back("--setting");
    options.push_back(entry);
  }
  const SimRun run = run_simulator(root.dir(), event_run(options));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  for (const std::string& line : run.events("minute ")) {
    EXPECT_NE(line.find(" relay=on "), std::string::npos) << line;
  }

  std::vector<std::string> entries;
  for (const std::string& name : root.queued_mails()) {
    const std::string mail = root.read("/var/www/html/" + name);
    if (mail.find("Subject: Feuchtigkeitseintrag erkannt") != std::string::npos) {
      entries.push_back(parse_mime(mail).parts.at(0).content);
    }
  }
  ASSERT_EQ(entries.size(), 1U) << run.out;
  EXPECT_NE(entries[0].find("langsames Sinken der Luftfeuchtigkeit um "), std::string::npos) << entries[0];
  // A fall of about 1.5 points stays out of the reference.
  EXPECT_EQ(root.read("/var/www/html/damvex_referenz.dat"), "4\n20.0\n");
  EXPECT_FALSE(root.exists("/var/www/html/damvex_referenz.bak"));
}

}  // namespace
}  // namespace damvex::testing
