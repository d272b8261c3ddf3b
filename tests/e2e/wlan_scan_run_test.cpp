// The WLAN page's scan file of a simulated run: the scan thread writes the kernel's cache.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "e2e/sim_child.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

TEST(WlanScanRun, TheScanFileListsTheSimulatedNetworksConnectedFirst) {
  TempRoot root;
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "2"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string file = root.read("/var/www/html/damvex_wlan_scan.json");
  // Both signals lie above the -75 limit. The searched piece starts at the interface key, so what
  // stands before it in the file may vary.
  EXPECT_NE(file.find("\"interface\":\"wlan0\",\"minimum_signal_dbm\":-75,\"networks\":["
                      "{\"ssid\":\"Simulation\",\"signal_dbm\":-54,\"connected\":true},"
                      "{\"ssid\":\"Nachbarn\",\"signal_dbm\":-67,\"connected\":false}]}\n"),
            std::string::npos)
      << file << run.out;
  struct stat st {};
  ASSERT_EQ(::stat((root.dir() + "/var/www/html/damvex_wlan_scan.json").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits too, so the mode must be exactly 0640, with
  // nothing for others.
  EXPECT_EQ(st.st_mode & 07777, 0640U);
}

}  // namespace
}  // namespace damvex::testing
