// A tank state file that a power cut left unreadable, in the whole program: the start keeps it
// aside under a name of its own, begins a new state and says so in the boot log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/temp_root.hpp"
#include "tank/tank_store.hpp"

namespace damvex::testing {
namespace {

namespace stdfs = std::filesystem;

TEST(TankStateRun, AnUnreadableStateIsKeptAsideAndBegunAnew) {
  TempRoot root;
  const std::string dir = "/var/www/html/damvex_fuellstand/";
  root.write(dir + "damvex_fuellstand_status.json", "{");

  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "1"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  std::vector<std::string> kept;
  for (const auto& e : stdfs::directory_iterator(root.path(dir))) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("damvex_fuellstand_status_corrupt_")) {
      kept.push_back(name);
    }
  }
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_TRUE(kept[0].ends_with(".json")) << kept[0];
  EXPECT_EQ(root.read(dir + kept[0]), "{");

  EXPECT_EQ(parse_json(root.read(dir + "damvex_fuellstand_status.json")), initial_tank_state());
  EXPECT_NE(root.read("/var/www/html/bootlog.log")
                .find("Tank-Statusdatei unlesbar, neu angelegt (alte Datei gesichert als " + kept[0] + ")"),
            std::string::npos)
      << root.read("/var/www/html/bootlog.log");
}

// What the web server's user may leave in place of the tank folder: the start moves it aside,
// makes the folder, and the minute passes run with the tank tracker.
TEST(TankStateRun, AFileOrLinkInPlaceOfTheTankFolderIsMovedAsideAndTheMinutesRun) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    TempRoot root;
    const std::string dir = "/var/www/html/damvex_fuellstand";
    const std::string elsewhere = root.path("/home/pi/fremd");
    stdfs::create_directories(elsewhere);
    if (link) {
      stdfs::create_directory_symlink(elsewhere, root.path(dir));
    } else {
      root.write(dir, "kein Verzeichnis");
    }
    const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "2", "--humidity", "65"}));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.events("minute ").size(), 2U) << run.out;
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(root.path(dir))));
    EXPECT_TRUE(root.exists(dir + "/damvex_fuellstand_status.json"));
    EXPECT_TRUE(stdfs::is_empty(elsewhere));
    const std::string boot = root.read("/var/www/html/bootlog.log");
    EXPECT_NE(boot.find("Tankdaten: damvex_fuellstand war kein Verzeichnis, beiseitegelegt als "
                        "damvex_fuellstand_corrupt_"),
              std::string::npos)
        << boot;
  }
}

}  // namespace
}  // namespace damvex::testing
