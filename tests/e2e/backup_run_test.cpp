// The nightly backup in the whole program: one daily archive with its manifest at 23:59.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "support/temp_root.hpp"
#include "support/zip_inspect.hpp"

namespace damvex::testing {
namespace {

TEST(BackupRun, TheNightMakesOneDailyArchive) {
  TempRoot root;
  // In event time the start-up takes the simulated device about 90 s and the loop begins at a full minute.
  const SimRun run = run_simulator(root.dir(), event_run({"--start", "2026-03-30 23:56:30", "--minutes", "4"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  std::vector<std::string> archives;
  for (const auto& e : std::filesystem::directory_iterator(root.path("/var/www/html/backup/repository"))) {
    archives.push_back(e.path().filename().string());
  }
  ASSERT_EQ(archives.size(), 1U) << ::testing::PrintToString(archives);
  const std::string& a = archives[0];
  EXPECT_TRUE(a.size() == 32 && a.starts_with("backup_2026_03_30-23_59_") && a.ends_with("_d.zip") &&
              a[24] >= '0' && a[24] <= '5' && a[25] >= '0' && a[25] <= '9')
      << a;

  const std::string log = root.read("/var/www/html/backup.log");
  const std::string unclassed = archives[0].substr(0, archives[0].size() - 6) + ".zip";
  EXPECT_THAT(log, ::testing::HasSubstr("Konfigurationsbackup in " + root.path("/var/www/html/backup/repository/") +
                                        unclassed + " angelegt"))
      << log;
  EXPECT_THAT(log, ::testing::HasSubstr("Konfigurationsbackup als Tagesbackup gespeichert"));
  const std::vector<std::string> names =
      zip_entry_names(inspect_zip(root.path("/var/www/html/backup/repository/" + archives[0])));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "damvex_backup_manifest.json");
  EXPECT_THAT(names, ::testing::Contains("damvex_config_json.dat"));
}

TEST(BackupRun, TheNightsArchiveIsMirroredToTheBackupServerInEventTime) {
  TempRoot root;
  // In event time the start-up takes the simulated device about 90 s.
  const SimRun run = run_simulator(root.dir(), event_run({"--start", "2026-03-30 23:56:30", "--minutes", "4", "--setting",
                                                          "backup_host_active=ja", "--setting", "backup_host=backup.test",
                                                          "--setting", "backup_root_folder=/Damvex-Backup"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::vector<std::string> archives;
  for (const auto& e : std::filesystem::directory_iterator(root.path("/var/www/html/backup/repository"))) {
    archives.push_back(e.path().filename().string());
  }
  ASSERT_EQ(archives.size(), 1U) << ::testing::PrintToString(archives);
  const std::string log = root.read("/var/www/html/backup.log");
  EXPECT_THAT(log, ::testing::HasSubstr("Anzahl synchronisierter Backup-Dateien auf Server backup.test: 1\n")) << log;
  EXPECT_THAT(log, ::testing::HasSubstr("synchronisierte Backup-Dateien: " + archives[0] + "\n")) << log;
  EXPECT_THAT(log, ::testing::HasSubstr("nicht synchronisierte Backup-Dateien: keine")) << log;
}

}  // namespace
}  // namespace damvex::testing
