// A start over a root whose web root holds a link that the web server's user planted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/sim_child.hpp"
#include "support/planted_links.hpp"
#include "support/temp_root.hpp"
#include "support/text_count.hpp"

namespace damvex::testing {
namespace {

TEST(PlantedLinks, ABootLogLinkedToAnOutsideFileLeavesItAsItWasAndTheJournalSaysSoOnce) {
  TempRoot root;
  OutsideFiles outside;
  outside.make("authorized_keys");
  plant_link(outside.dir() + "/authorized_keys", root.path("/var/www/html/bootlog.log"));
  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "1"}));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(run.has("loop"));
  EXPECT_TRUE(outside.unchanged("authorized_keys"));
  EXPECT_TRUE(std::filesystem::is_symlink(root.path("/var/www/html/bootlog.log")));
  EXPECT_EQ(count_of(run.out, "/var/www/html/bootlog.log ist ein Link oder keine regulaere Datei: nicht beschrieben"),
            1U)
      << run.out;
}

}  // namespace
}  // namespace damvex::testing
