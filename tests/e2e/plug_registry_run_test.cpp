// The plug registry over a whole start in the simulator: an old plug list left from an earlier
// version becomes the device file once, and the old list is kept aside.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "e2e/sim_child.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

TEST(PlugRegistryRun, AnOldPlugListIsConvertedAtTheStart) {
  TempRoot root;
  root.write("/sim-input/sem6000.dev", "2,aa:bb:cc:00:00:01@8642\n1,AA:BB:CC:00:00:02\n");
  const SimRun run = run_simulator(
      root.dir(), event_run({"--minutes", "1", "--seed", "sem6000.dev=" + root.path("/sim-input/sem6000.dev"), "--",
                             "-verbose"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  EXPECT_FALSE(root.exists("/var/www/html/sem6000.dev"));
  EXPECT_EQ(root.read("/var/www/html/sem6000.dev.bak"), "2,aa:bb:cc:00:00:01@8642\n1,AA:BB:CC:00:00:02\n");
  const std::string device = root.read("/var/www/html/damvex_sem6000_json.dat");
  EXPECT_NE(device.find("\"active\": [\n    {\n      \"address\": \"AA:BB:CC:00:00:01\",\n      \"pin\": \"8642\""),
            std::string::npos)
      << device;
  EXPECT_NE(device.find("\"passive\": [\n    {\n      \"address\": \"AA:BB:CC:00:00:02\""), std::string::npos) << device;
  struct stat st {};
  ASSERT_EQ(::stat(root.path("/var/www/html/damvex_sem6000_json.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);
  const std::string log = root.read("/var/www/html/verbose.log");
  EXPECT_NE(log.find("JSON-Datei /var/www/html/damvex_sem6000_json.dat mit 2 Datensaetzen erstellt."), std::string::npos)
      << log;
  EXPECT_EQ(log.find("8642"), std::string::npos) << "a PIN in the verbose log";
}

}  // namespace
}  // namespace damvex::testing
