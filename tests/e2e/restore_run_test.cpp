// The restore command while the whole program runs in the simulator: a good archive is staged with
// its marker and the device reboots for it; a hostile one leaves nothing and no reboot. The start
// after it applies the staged restore before any pin is driven, keeps the old data when the staging
// was changed, and refuses to start on a rollback set that cannot be put back. The command line
// lists the repository and restores an archive before the start goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/sim_child.hpp"
#include "foundation/files/digests.hpp"
#include "foundation/settings/settings_catalogue.hpp"
#include "foundation/text/json_writer.hpp"
#include "maintenance/backup_archive.hpp"
#include "maintenance/restore.hpp"
#include "maintenance/restore_apply.hpp"
#include "maintenance/restore_staging.hpp"
#include "support/temp_root.hpp"
#include "support/zip_forge.hpp"

namespace damvex::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* archive_name = "backup_2026_03_29-23_59_00_d.zip";

// The names directly below the staging folder, in no fixed order. A missing folder counts as
// empty, since directory_iterator would throw on it.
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

// The archive must lie in the repository under archive_name before this call. The run starts at
// 09:14:50, so the action at 09:16:30 comes 100 seconds in and leaves the rest of the four minutes
// for staging and reboot.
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
  // Fatal on failure, since the next line indexes staged[0].
  ASSERT_EQ(staged.size(), 1U);
  EXPECT_EQ(root.read("/home/pi/files_to_restore/" + staged[0] + "/files/daten/2026_03_29.dat"), "1;2;3\n");
  EXPECT_NE(root.read("/home/pi/damvex_restore_pending.json").find("\"state\": \"prepared\""), std::string::npos);
  // A find result of 0 means that the file begins with this reason, not merely contains it.
  EXPECT_EQ(root.read("/var/www/html/reboot_alive.dat").find("Neustart fuer vorbereiteten Backup Restore"), 0U);
  EXPECT_TRUE(run.first("cmd /usr/bin/systemd-run").has_value()) << run.out;
}

TEST(RestoreRun, AHostileArchiveLeavesNothingAndNoReboot) {
  TempRoot root;
  // A plain settings member goes with the bad one, so the archive has content to stage and the
  // empty staging folder below shows that the one path refuses the whole of it.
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

constexpr const char* restored_limit = "50";

// Reads the live settings, not a staged copy, so the value tells whether a restore was applied. A
// value that is no string makes the conversion throw.
std::string limit_of(const TempRoot& root) {
  return parse_json(root.read("/var/www/html/damvex_config_json.dat"))["config"][config_key(14)]["Wert"];
}

// A device that ran once, and an archive of its settings with one limit changed in its repository.
std::string archive_of_changed_settings(TempRoot& root, const std::string& name = archive_name) {
  // The run that creates the settings is needed once per root. A second call for another name
  // finds the file and changes a fresh copy of it.
  if (!root.exists("/var/www/html/damvex_config_json.dat")) {
    const SimRun first = run_simulator(root.dir(), event_run({"--minutes", "1"}));
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  }
  nlohmann::ordered_json settings = parse_json(root.read("/var/www/html/damvex_config_json.dat"));
  // If the live limit were already 50, a restored value could not be told from an untouched one.
  EXPECT_NE(settings["config"][config_key(14)]["Wert"], restored_limit);
  settings["config"][config_key(14)]["Wert"] = restored_limit;
  root.write("/home/pi/quelle/damvex_config_json.dat", settings.dump(4));
  const std::string archive = root.path("/var/www/html/backup/repository/" + name);
  stdfs::create_directories(stdfs::path(archive).parent_path());
  zip_directory(root.path("/home/pi/quelle/"), archive);
  // Removed once packed, so that a later archive of this root holds just what its own call writes.
  stdfs::remove_all(root.path("/home/pi/quelle"));
  return archive;
}

// A restore prepared in-process of such an archive; the restore id.
std::string prepare_restore(TempRoot& root) { return restore_backup(archive_of_changed_settings(root)).restore_id; }

// True for a missing folder too: is_empty would throw on it, and the tests accept a folder that
// was removed as well as one that was cleared.
bool empty_folder(const TempRoot& root, const std::string& device_path) {
  const std::string dir = root.path(device_path);
  return !stdfs::exists(dir) || stdfs::is_empty(dir);
}

TEST(RestoreRun, TheNextStartAppliesAPreparedRestoreBeforeAnyPinIsDriven) {
  TempRoot root;
  const std::string id = prepare_restore(root);

  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "2"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string line =
      "[Restore] Restore " + id + " erfolgreich angewendet; produktiver Start mit restaurierten Daten";
  EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
  EXPECT_EQ(limit_of(root), restored_limit);
  EXPECT_FALSE(root.exists("/home/pi/damvex_restore_pending.json"));
  EXPECT_TRUE(empty_folder(root, "/home/pi/files_to_restore"));
  EXPECT_TRUE(empty_folder(root, "/home/pi/files_to_restore_rollback"));
  EXPECT_TRUE(run.has("loop"));
  EXPECT_EQ(run.events("minute ").size(), 2U);
}

TEST(RestoreRun, AChangedStagedFileKeepsTheOldDataAndTheStartGoesOn) {
  TempRoot root;
  const std::string id = prepare_restore(root);
  // Taken after the preparation and before the run, so it is the value the start finds.
  const std::string before = limit_of(root);
  const std::string staged = "/home/pi/files_to_restore/" + id + "/files/damvex_config_json.dat";
  std::string text = root.read(staged);
  // Turns the first quoted 50 into 60; the + 1 steps over the opening quote. The JSON stays valid
  // and its length the same, so neither parsing nor a size check could tell, just the content.
  text[text.find("\"" + std::string(restored_limit) + "\"") + 1] = '6';
  root.write(staged, text);

  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "2"}));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(limit_of(root), before);
  EXPECT_TRUE(root.exists("/home/pi/damvex_restore_pending.json.failed." + id));
  EXPECT_FALSE(root.exists("/home/pi/damvex_restore_pending.json"));
  EXPECT_TRUE(run.has("loop"));
}

TEST(RestoreRun, ARollbackSetThatCannotBePutBackRefusesTheStartBeforeAnyPinIsDriven) {
  TempRoot root;
  const std::string id = prepare_restore(root);
  const std::string set = root.path("/home/pi/files_to_restore_rollback/" + id);
  // The saved copy reads kaputt while the plan below records the SHA-256 of heil, so the rollback
  // set does not match its own plan.
  root.write("/home/pi/files_to_restore_rollback/" + id + "/files/damvex_config_json.dat", "kaputt");
  // The extra braces around the file entry make files an array with one object.
  write_restore_json(set + "/rollback_plan.json",
                     {{"files", {{{"existed", true}, {"path", "damvex_config_json.dat"}, {"sha256", sha256_hex("heil")}}}},
                      {"restore_id", id},
                      {"schema_version", 1}});
  nlohmann::ordered_json marker = parse_json(root.read("/home/pi/damvex_restore_pending.json"));
  // The new state and path stand for an earlier start that broke off while it was putting the old
  // data back.
  marker["state"] = "rolling_back";
  marker["rollback_path"] = set;
  write_restore_marker(marker);

  const SimRun run = run_simulator(root.dir(), event_run({"--minutes", "2"}));
  // An exit code of 1 is the program's own refusal; an end by a signal would give a negative
  // number.
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("KRITISCH: Frueher Backup-Restore fehlgeschlagen; Produktivstart gesperrt: "
                         "damvex::RestoreStateRefused: Produktivstart wegen fehlgeschlagenem Restore-Rollback "
                         "gesperrt"),
            std::string::npos)
      << run.out << run.err;
  // The trace covers the whole run, so an empty list means that no pin event came before the
  // refusal.
  EXPECT_TRUE(run.events("gpio").empty());
  EXPECT_FALSE(run.has("loop"));
  // The marker keeps its name here, unlike after the changed staged file above, where it is gone
  // under this name.
  EXPECT_TRUE(root.exists("/home/pi/damvex_restore_pending.json"));
}

TEST(RestoreRun, TheCommandLineListsTheArchivesAndRestoresOneBeforeTheStart) {
  TempRoot root;
  const std::string older = "backup_2026_03_28-23_59_00_d.zip";
  const std::string newer = "backup_2026_03_29-23_59_00_d.zip";
  // The first pass also runs the simulator once to get settings; the second reuses them, so both
  // archives hold the same limit of 50.
  for (const std::string& name : {older, newer}) {
    archive_of_changed_settings(root, name);
  }
  const auto at = [](std::time_t seconds) { return std::chrono::system_clock::from_time_t(seconds); };
  // Both files were just written, so their times are set by hand to fix which is newer. They match
  // the 23:59 in the names in Central European time: 22:59 UTC on the 28th and 21:59 UTC on the
  // 29th, 82800 seconds apart because summer time begins in between.
  stdfs::last_write_time(root.path("/var/www/html/backup/repository/" + older),
                         stdfs::file_time_type::clock::from_sys(at(1774738740)));
  stdfs::last_write_time(root.path("/var/www/html/backup/repository/" + newer),
                         stdfs::file_time_type::clock::from_sys(at(1774821540)));

  const SimRun list = run_simulator(root.dir(), event_run({"--", "-restore", "-list"}));
  EXPECT_EQ(list.exit_code, 0) << list.out << list.err;
  // The blanks and the bracket tie the name to its row of the list, so a bare mention elsewhere in
  // the output does not count.
  const std::size_t first = list.out.find("  " + newer + "  (");
  const std::size_t second = list.out.find("  " + older + "  (");
  EXPECT_NE(first, std::string::npos) << list.out;
  EXPECT_NE(second, std::string::npos) << list.out;
  // A smaller offset is further up in the output: the newer archive comes first.
  EXPECT_LT(first, second) << list.out;
  EXPECT_FALSE(list.has("loop"));

  // Names the older archive, not the first in the list. Both hold the same settings, so it is the
  // message checked next that shows which one was used.
  const SimRun use = run_simulator(root.dir(), event_run({"--minutes", "2", "--", "-restore", "-use", older}));
  ASSERT_EQ(use.exit_code, 0) << use.out << use.err;
  EXPECT_NE(use.out.find("Backup vollstaendig wiederhergestellt: " + older), std::string::npos) << use.out;
  EXPECT_TRUE(use.has("loop"));
  EXPECT_EQ(use.events("minute ").size(), 2U);
  EXPECT_EQ(limit_of(root), restored_limit);
  EXPECT_TRUE(empty_folder(root, "/home/pi/files_to_restore"));
  EXPECT_TRUE(empty_folder(root, "/home/pi/files_to_restore_rollback"));
}

}  // namespace
}  // namespace damvex::testing
