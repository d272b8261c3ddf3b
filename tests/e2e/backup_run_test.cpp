// The nightly backup in the whole program: one daily archive with its manifest at 23:59.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/text/text.hpp"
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

std::vector<std::string> repository_of(const TempRoot& root) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root.path("/var/www/html/backup/repository"))) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A night that makes the repository's one archive, the earlier one the later nights must leave as
// it was: its name and its bytes.
void first_night(const TempRoot& root, std::vector<std::string>& before, std::string& earlier) {
  const SimRun first = run_simulator(root.dir(), event_run({"--start", "2026-03-29 23:56:30", "--minutes", "4"}));
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  before = repository_of(root);
  ASSERT_EQ(before.size(), 1U) << ::testing::PrintToString(before);
  earlier = root.read("/var/www/html/backup/repository/" + before[0]);
}

// The card is full a minute before the backup: the archive's writes are refused like every other,
// so the night leaves no archive, no partial one and the earlier archive as it was, and says so;
// the next night, with space again, makes its archive.
TEST(BackupRun, ANightOnAFullCardMakesNoArchiveAndTheNextNightDoes) {
  TempRoot root;
  std::vector<std::string> before;
  std::string earlier;
  ASSERT_NO_FATAL_FAILURE(first_night(root, before, earlier));

  const SimRun full = run_simulator(
      root.dir(), event_run({"--start", "2026-03-30 23:56:30", "--minutes", "4", "--disk-full-at", "23:58"}));
  ASSERT_EQ(full.exit_code, 0) << full.out << full.err;
  EXPECT_TRUE(full.has("disk full"));
  EXPECT_EQ(repository_of(root), before);
  EXPECT_TRUE(root.read("/var/www/html/backup/repository/" + before[0]) == earlier);
  const std::vector<std::string> lines = split_lines(full.out);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("/backup/repository/.partial-") != std::string::npos &&
           line.find("nicht geschrieben") != std::string::npos && line.find("No space left on device") != std::string::npos;
  })) << full.out;
  EXPECT_THAT(root.read("/var/www/html/backup.log"), ::testing::Not(::testing::HasSubstr("backup_2026_03_30")));

  const SimRun next = run_simulator(root.dir(), event_run({"--start", "2026-03-31 23:56:30", "--minutes", "4"}));
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  const std::vector<std::string> after = repository_of(root);
  ASSERT_EQ(after.size(), 2U) << ::testing::PrintToString(after);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_TRUE(after[1].starts_with("backup_2026_03_31-23_59_") && after[1].ends_with("_m.zip")) << after[1];
}

// With the settings file a dangling link and its copy garbage when the night comes, no settings
// file is left that a restore takes: the night makes no archive and says why, naming what it left
// out, and the earlier archive stays as it was. The next night, with the settings the program
// wrote again, makes an archive that passes the check.
TEST(BackupRun, ANightWithoutASettingsFileARestoreTakesMakesNoArchiveAndTheNextNightDoes) {
  TempRoot root;
  std::vector<std::string> before;
  std::string earlier;
  ASSERT_NO_FATAL_FAILURE(first_night(root, before, earlier));

  const SimRun spoilt = run_simulator(
      root.dir(), event_run({"--start", "2026-03-30 23:56:30", "--minutes", "4", "--plant",
                             "23:58:30 /var/www/html/damvex_config_json.dat=link:/home/pi/nirgends.json", "--plant",
                             "23:58:30 /var/www/html/damvex_config_json.bak=garbage"}));
  ASSERT_EQ(spoilt.exit_code, 0) << spoilt.out << spoilt.err;
  EXPECT_EQ(repository_of(root), before);
  EXPECT_TRUE(root.read("/var/www/html/backup/repository/" + before[0]) == earlier);
  const std::vector<std::string> lines = split_lines(root.read("/var/www/html/backup.log"));
  const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("FEHLER - Konfigurationsbackup in ") != std::string::npos;
  });
  ASSERT_NE(failed, lines.end()) << root.read("/var/www/html/backup.log");
  EXPECT_THAT(*failed, ::testing::HasSubstr("backup_2026_03_30-23_59_"));
  EXPECT_THAT(*failed, ::testing::HasSubstr("fehlgeschlagen: damvex::RestoreContentError: Backup enthaelt keine "
                                            "erwartete Hauptkonfiguration"));
  ASSERT_NE(failed + 1, lines.end());
  EXPECT_THAT(*(failed + 1), ::testing::HasSubstr("]: Nicht gesichert: damvex_config_json.dat (Link ohne Ziel), "
                                                  "damvex_config_json.bak (Restore lehnt ab: "));
  for (auto line = failed; line != lines.end(); ++line) {
    EXPECT_THAT(*line, ::testing::Not(::testing::HasSubstr(" angelegt")));
    EXPECT_THAT(*line, ::testing::Not(::testing::HasSubstr("GFS-Pr")));
  }

  const SimRun next = run_simulator(root.dir(), event_run({"--start", "2026-03-31 23:56:30", "--minutes", "4"}));
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  const std::vector<std::string> after = repository_of(root);
  ASSERT_EQ(after.size(), 2U) << ::testing::PrintToString(after);
  EXPECT_EQ(after[0], before[0]);
  const SimRun checked = run_simulator(root.dir(), event_run({"--", "-restore", "-check", after[1]}));
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_THAT(checked.out, ::testing::HasSubstr("Backupdatei in Ordnung und nutzbar: " + after[1]));
}

}  // namespace
}  // namespace damvex::testing
