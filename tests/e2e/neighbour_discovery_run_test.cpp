// The neighbour discovery of a simulated run with two devices of the same kind in the WLAN.
#include <gtest/gtest.h>

#include <string>

#include "e2e/sim_child.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

TEST(NeighbourDiscoveryRun, TwoSimulatedPeersBecomeTheLowerAndTheHigherNeighbour) {
  TempRoot root;
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "3", "--peers", "2"}));
  // A failed run ends the test here, because the log and value checks below mean nothing without a
  // completed run.
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string boot = root.read("/var/www/html/bootlog.log");
  // The 2 in this text follows from --peers 2 above, so change both together.
  EXPECT_NE(boot.find("Initialer mDNS-Bestand abgeschlossen: 2 anderes Quarnivo-Geraet(e) erkannt"), std::string::npos)
      << boot;
  // Peer 1 must be the lower and peer 2 the higher neighbour; swapped roles fail here.
  EXPECT_NE(boot.find("initiales niedrigeres Geraet gefunden: sim-peer-1"), std::string::npos) << boot;
  EXPECT_NE(boot.find("initiales hoeheres Geraet gefunden: sim-peer-2"), std::string::npos) << boot;
  const std::string values = root.read("/var/www/html/aktualwerte.dat");
  // Only the presence of both names is checked, so swapped roles would still pass at this point.
  EXPECT_NE(values.find("sim-peer-1"), std::string::npos) << values;
  EXPECT_NE(values.find("sim-peer-2"), std::string::npos) << values;
}

}  // namespace
}  // namespace damvex::testing
