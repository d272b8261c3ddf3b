// The restore command while the whole program runs in the simulator: a good archive is staged with
// its marker and the device reboots for it; a hostile one leaves nothing and no reboot.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "maintenance/backup_archive.hpp"
#include "support/temp_root.hpp"
#include "support/zip_forge.hpp"

namespace damvex::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* archive_name = "backup_2026_03_29-23_59_00_d.zip";

std::vector<std::string> staging_of(const TempRoot& root) {
  std::vector<std::string> names;
  const std::string dir = root.path("/home/pi/files_to_restore");
  if (stdfs::exists(dir)) {
    for (const auto& e : stdfs::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
  }
  return names;
}

SimRun run_restore(TempRoot& root) {
  return run_simulator(root.dir(), event_run({"--minutes", "4", "--action",
                                              std::string("09:16:30 backup_restore {\"filename\": \"") + archive_name + "\"}",
                                              "--", "-verbose"}));
}

TEST(RestoreRun, AGoodArchiveIsStagedAndTheDeviceRebootsForIt) {
  TempRoot root;
  root.write("/home/pi/quelle/damvex_config_json.dat", R"({"config": {"config_variable_1": {"Wert": "45"}}})");
  root.write("/home/pi/quelle/daten/2026_03_29.dat", "1;2;3\n");
  stdfs::create_directories(root.path("/var/www/html/backup/repository"));
  zip_directory(root.path("/home/pi/quelle/"), root.path(std::string("/var/www/html/backup/repository/") + archive_name));

  const SimRun run = run_restore(root);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;

  EXPECT_TRUE(root.exists("/home/pi/damvex_restore_pending.json")) << run.out;
  const std::vector<std::string> staged = staging_of(root);
  ASSERT_EQ(staged.size(), 1U);
  EXPECT_EQ(root.read("/home/pi/files_to_restore/" + staged[0] + "/files/daten/2026_03_29.dat"), "1;2;3\n");
  EXPECT_NE(root.read("/home/pi/damvex_restore_pending.json").find("\"state\": \"prepared\""), std::string::npos);
  EXPECT_EQ(root.read("/var/www/html/reboot_alive.dat").find("Neustart fuer vorbereiteten Backup Restore"), 0U);
  EXPECT_TRUE(run.first("cmd /usr/bin/systemd-run").has_value()) << run.out;
}

TEST(RestoreRun, AHostileArchiveLeavesNothingAndNoReboot) {
  TempRoot root;
  ForgedMember settings{.name = "damvex_config_json.dat", .content = R"({"config": {}})"};
  ForgedMember escape{.name = "../../etc/x.dat", .content = "boese"};
  root.write(std::string("/var/www/html/backup/repository/") + archive_name, forge_zip({settings, escape}));

  const SimRun run = run_restore(root);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;

  EXPECT_FALSE(root.exists("/home/pi/damvex_restore_pending.json"));
  EXPECT_TRUE(staging_of(root).empty());
  EXPECT_NE(root.read("/var/www/html/backup.log").find("Restore abgelehnt: " + std::string(archive_name) +
                                                       ": damvex::RestoreContentError: Unsicherer ZIP-Pfad: "
                                                       "'../../etc/x.dat'"),
            std::string::npos);
  EXPECT_FALSE(root.exists("/var/www/html/reboot_alive.dat"));
  EXPECT_FALSE(run.first("cmd /usr/bin/systemd-run").has_value()) << run.out;
}

}  // namespace
}  // namespace damvex::testing
