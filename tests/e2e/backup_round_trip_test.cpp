// Every archive the device makes, it can restore: a night's archive of a web root with plugs, a
// filling tank, a file link, a sub-folder, upper-case and non-ASCII names is restored by each path
// (a web command and the next start, `-restore -use`, an upload taken in and then restored), and
// each time every file the archive holds is back in the web root byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/sim_child.hpp"
#include "foundation/files/digests.hpp"
#include "foundation/text/text.hpp"
#include "maintenance/backup_archive.hpp"
#include "support/temp_root.hpp"
#include "support/zip_inspect.hpp"

namespace damvex::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* web_root_dir = "/var/www/html/";

// The web root's own files that the owner's front end and data leave, beside what the program
// writes itself.
void seed_web_root(TempRoot& root) {
  root.write(std::string(web_root_dir) + "unterordner/quelle.dat", "Quelle der Verknuepfung\n");
  root.write(std::string(web_root_dir) + "unterordner/tief/notiz.json", "{\"notiz\": 1}\n");
  root.write(std::string(web_root_dir) + "GROSS.DAT", "GROSS\n");
  root.write(std::string(web_root_dir) + "Messung_\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f.csv", "1;2\n");
  stdfs::create_symlink("unterordner/quelle.dat", root.path(std::string(web_root_dir) + "verknuepft.dat"));
}

// What the archive holds: member name to the SHA-256 of its content.
std::map<std::string, std::string> archived(const std::string& archive) {
  std::map<std::string, std::string> files;
  const nlohmann::ordered_json inspected = inspect_zip(archive);
  for (const auto& e : inspected["entries"]) {
    if (e["name"] != "damvex_backup_manifest.json") {
      files[e["name"].get<std::string>()] = e["sha256"].get<std::string>();
    }
  }
  return files;
}

// Changes the owner's files after the backup, so that a restore has something to bring back.
void change_after_backup(TempRoot& root) {
  root.write(std::string(web_root_dir) + "GROSS.DAT", "anders\n");
  stdfs::remove(root.path(std::string(web_root_dir) + "unterordner/tief/notiz.json"));
  root.write(std::string(web_root_dir) + "Messung_\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f.csv", "9;9\n");
  const std::string link = root.path(std::string(web_root_dir) + "verknuepft.dat");
  stdfs::remove(link);
  stdfs::create_symlink("unterordner/quelle.dat", link);
  root.write(std::string(web_root_dir) + "unterordner/quelle.dat", "neuer Inhalt\n");
}

void expect_as_archived(const TempRoot& root, const std::map<std::string, std::string>& files, const std::string& how) {
  for (const auto& [name, digest] : files) {
    const std::string path = root.path(std::string(web_root_dir) + name);
    ASSERT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(path))) << how << ": " << name;
    EXPECT_EQ(sha256_hex(root.read(std::string(web_root_dir) + name)), digest) << how << ": " << name;
  }
}

std::vector<std::string> names_in(const TempRoot& root, const std::string& device_dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(root.path(device_dir))) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// A start that applies what waits for it and is cut off before it writes the web root's files.
SimRun start_cut_short(TempRoot& root, const std::string& start, const std::string& kill_at,
                       std::vector<std::string> program_arguments = {}) {
  std::vector<std::string> options{"--start", start, "--kill-at", kill_at};
  if (!program_arguments.empty()) {
    options.emplace_back("--");
    options.insert(options.end(), program_arguments.begin(), program_arguments.end());
  }
  return run_simulator(root.dir(), options);
}

TEST(BackupRoundTrip, ANightsArchiveRestoresByEveryPathByteForByte) {
  TempRoot root;
  seed_web_root(root);
  const SimRun day = run_simulator(root.dir(), event_run({"--start", "2026-03-30 23:54:30", "--minutes", "7", "--plugs",
                                                          "1", "--humidity", "75", "--tank-capacity", "3"}));
  ASSERT_EQ(day.exit_code, 0) << day.out << day.err;
  std::vector<std::string> archives = names_in(root, "/var/www/html/backup/repository");
  ASSERT_EQ(archives.size(), 1U) << ::testing::PrintToString(archives);
  const std::string name = archives[0];
  const std::string archive = root.path("/var/www/html/backup/repository/" + name);
  const std::map<std::string, std::string> files = archived(archive);
  for (const char* member : {"verknuepft.dat", "GROSS.DAT", "Messung_\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f.csv",
                             "unterordner/tief/notiz.json", "damvex_config_json.dat", "damvex_sem6000_json.dat"}) {
    EXPECT_TRUE(files.contains(member)) << member << " " << ::testing::PrintToString(files);
  }
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const auto& f) { return f.first.starts_with("damvex_fuellstand/"); }))
      << "the tank's store";
  EXPECT_EQ(files.at("verknuepft.dat"), sha256_hex("Quelle der Verknuepfung\n"));
  // Every managed file that the program wrote is one of its own, which no cap of a backup pushes
  // out before the owner's.
  const std::set<std::string> seeded = {"unterordner/quelle.dat", "unterordner/tief/notiz.json", "GROSS.DAT",
                                        "Messung_\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f.csv", "verknuepft.dat"};
  const std::string web = root.path(web_root_dir);
  for (auto it = stdfs::recursive_directory_iterator(web); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string member = it->path().string().substr(web.size());
    if (member == "backup") {
      it.disable_recursion_pending();
    } else if (!it->is_directory() && is_managed_file_name(it->path().filename().string()) && !seeded.contains(member)) {
      EXPECT_NE(backup_precedence(member), BackupPrecedence::other) << member;
    }
  }
  const SimRun checked = run_simulator(root.dir(), event_run({"--", "-restore", "-check", name}));
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_THAT(checked.out, ::testing::HasSubstr("Backupdatei in Ordnung und nutzbar: " + name));
  const std::string kept_copy = root.path("/home/pi/kopie.zip");
  stdfs::copy_file(archive, kept_copy);

  // By the web command, and the start after its reboot.
  change_after_backup(root);
  const SimRun staged = run_simulator(
      root.dir(), event_run({"--start", "2026-03-31 00:10:30", "--minutes", "3", "--action",
                             "00:11:30 backup_restore {\"filename\": \"" + name + "\"}", "--", "-verbose"}));
  ASSERT_EQ(staged.exit_code, 0) << staged.out << staged.err;
  ASSERT_TRUE(root.exists("/home/pi/damvex_restore_pending.json")) << staged.out;
  const SimRun applied = start_cut_short(root, "2026-03-31 00:20:30", "00:20:31");
  EXPECT_THAT(applied.out, ::testing::HasSubstr("erfolgreich angewendet; produktiver Start mit restaurierten Daten"))
      << applied.out << applied.err;
  expect_as_archived(root, files, "web command and next start");

  // By the command line.
  change_after_backup(root);
  const SimRun used = start_cut_short(root, "2026-03-31 00:30:30", "00:30:31", {"-restore", "-use", name});
  EXPECT_THAT(used.out, ::testing::HasSubstr("Backup vollstaendig wiederhergestellt: " + name)) << used.out << used.err;
  expect_as_archived(root, files, "-restore -use");

  // An upload taken in after a data reset took the repository, then restored.
  change_after_backup(root);
  stdfs::remove_all(root.path("/var/www/html/backup/repository"));
  const std::string unclassed = name.substr(0, name.size() - 6) + ".zip";
  root.write("/var/www/html/backup/upload/" + unclassed, root.read("/home/pi/kopie.zip"));
  const SimRun imported = run_simulator(
      root.dir(), event_run({"--start", "2026-03-31 00:40:30", "--minutes", "3", "--action",
                             "00:41:30 backup_upload_import", "--action",
                             "00:42:30 backup_restore {\"filename\": \"" + name + "\"}", "--", "-verbose"}));
  ASSERT_EQ(imported.exit_code, 0) << imported.out << imported.err;
  EXPECT_THAT(names_in(root, "/var/www/html/backup/repository"), ::testing::Contains(name));
  ASSERT_TRUE(root.exists("/home/pi/damvex_restore_pending.json")) << imported.out;
  const SimRun applied_again = start_cut_short(root, "2026-03-31 00:50:30", "00:50:31");
  EXPECT_THAT(applied_again.out, ::testing::HasSubstr("erfolgreich angewendet; produktiver Start mit restaurierten Daten"))
      << applied_again.out << applied_again.err;
  expect_as_archived(root, files, "upload import and restore");
}

// The line of the backup log that names what the night left out.
std::string left_out_line(const TempRoot& root) {
  for (const std::string& line : split_lines(root.read("/var/www/html/backup.log"))) {
    if (line.find("]: Nicht gesichert: ") != std::string::npos) {
      return line;
    }
  }
  return "";
}

// What anyone who can write the web root leaves there: a file of zeros that deflates beyond the
// ratio a restore takes, a folder named "Backup", two names equal but for their letter case,
// names a restore refuses and one that libzip refuses (a control byte). The night's archive passes
// the check, the backup log names what the night left out, and a use brings every archived file
// back byte for byte and leaves the rest where it is.
TEST(BackupRoundTrip, AWebRootThatOthersWroteStillGivesAnArchiveThatRestores) {
  TempRoot root;
  const std::string zeros(2U << 20, '\0');
  root.write(std::string(web_root_dir) + "nullen.dat", zeros);
  root.write(std::string(web_root_dir) + "Notiz.dat", "gross\n");
  const std::map<std::string, std::string> left_out = {{"Backup/notiz.dat", "im Ordner Backup\n"},
                                                       {"notiz.dat", "klein\n"},
                                                       {"1:2.csv", "1;2\n"},
                                                       {"back\\slash.dat", "rueckwaerts\n"},
                                                       {"a\x01" "b.dat", "steuer\n"}};
  for (const auto& [name, content] : left_out) {
    root.write(std::string(web_root_dir) + name, content);
  }
  const SimRun night = run_simulator(root.dir(), event_run({"--start", "2026-03-30 23:56:30", "--minutes", "4"}));
  ASSERT_EQ(night.exit_code, 0) << night.out << night.err;
  const std::vector<std::string> archives = names_in(root, "/var/www/html/backup/repository");
  ASSERT_EQ(archives.size(), 1U) << ::testing::PrintToString(archives);
  const std::string name = archives[0];
  const std::string line = left_out_line(root);
  for (const char* named : {"Backup/ (Ordnername ist einem Restore vorbehalten)", "notiz.dat (gleicher Name",
                            "1:2.csv (Name, den ein Restore ablehnt)", "back\\slash.dat (Name, den ein Restore ablehnt)",
                            "a\\x01b.dat (Name mit Steuerzeichen)"}) {
    EXPECT_THAT(line, ::testing::HasSubstr(named)) << root.read("/var/www/html/backup.log");
  }
  const SimRun checked = run_simulator(root.dir(), event_run({"--", "-restore", "-check", name}));
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_THAT(checked.out, ::testing::HasSubstr("Backupdatei in Ordnung und nutzbar: " + name));

  const std::map<std::string, std::string> files = archived(root.path("/var/www/html/backup/repository/" + name));
  root.write(std::string(web_root_dir) + "nullen.dat", "ueberschrieben");
  const SimRun used = start_cut_short(root, "2026-03-31 00:30:30", "00:30:31", {"-restore", "-use", name});
  EXPECT_THAT(used.out, ::testing::HasSubstr("Backup vollstaendig wiederhergestellt: " + name)) << used.out << used.err;
  EXPECT_TRUE(root.read(std::string(web_root_dir) + "nullen.dat") == zeros);
  expect_as_archived(root, files, "-restore -use");
  EXPECT_EQ(root.read(std::string(web_root_dir) + "Notiz.dat"), "gross\n");
  for (const auto& [skipped, content] : left_out) {
    ASSERT_TRUE(root.exists(std::string(web_root_dir) + skipped)) << skipped;
    EXPECT_EQ(root.read(std::string(web_root_dir) + skipped), content) << skipped;
  }
}

// JSON escapes a quote: 700 one-byte files with names of quotes 13 folders deep stay within the
// walk's caps but would make a manifest longer than a restore reads. The night leaves out the
// longest entries until it fits and names them; its archive passes the check, and a use brings
// every archived file back byte for byte.
TEST(BackupRoundTrip, AManifestThatWouldOutgrowWhatARestoreReadsIsFittedAndTheArchiveRestores) {
  TempRoot root;
  std::string folder = web_root_dir;
  for (int level = 0; level < 13; ++level) {
    folder += std::string(250, '"') + "/";
  }
  for (int i = 0; i < 700; ++i) {
    root.write(folder + std::string(90, '"') + std::to_string(i) + ".dat", "x");
  }
  const SimRun night = run_simulator(root.dir(), event_run({"--start", "2026-03-30 23:56:30", "--minutes", "4"}));
  ASSERT_EQ(night.exit_code, 0) << night.out << night.err;
  const std::vector<std::string> archives = names_in(root, "/var/www/html/backup/repository");
  ASSERT_EQ(archives.size(), 1U) << ::testing::PrintToString(archives);
  const std::string name = archives[0];
  const std::string archive = root.path("/var/www/html/backup/repository/" + name);
  EXPECT_THAT(left_out_line(root), ::testing::HasSubstr("(Manifest erreicht 4194304 Bytes)"))
      << root.read("/var/www/html/backup.log");
  const nlohmann::ordered_json inspected = inspect_zip(archive);
  const auto& entries = inspected["entries"];
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back()["name"], "damvex_backup_manifest.json");
  EXPECT_LE(entries.back()["file_size"].get<std::uint64_t>(), 4194304U);
  const std::map<std::string, std::string> files = archived(archive);
  EXPECT_TRUE(files.contains("damvex_config_json.dat"));
  const auto quoted = std::count_if(files.begin(), files.end(), [](const auto& f) { return f.first.starts_with("\""); });
  EXPECT_GT(quoted, 500);
  EXPECT_LT(quoted, 700);
  const SimRun checked = run_simulator(root.dir(), event_run({"--", "-restore", "-check", name}));
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;

  const SimRun used = start_cut_short(root, "2026-03-31 00:30:30", "00:30:31", {"-restore", "-use", name});
  EXPECT_THAT(used.out, ::testing::HasSubstr("Backup vollstaendig wiederhergestellt: " + name)) << used.out << used.err;
  expect_as_archived(root, files, "-restore -use");
}

// Every managed file of the web root that the program wrote itself (outside the repository) and
// last wrote before the archive: the precedence that no cap can push out.
std::vector<std::string> program_files_before(const TempRoot& root, const std::string& archive) {
  std::vector<std::string> names;
  const std::string web = root.path(web_root_dir);
  const auto made = stdfs::last_write_time(archive);
  for (auto it = stdfs::recursive_directory_iterator(web); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().string().substr(web.size());
    if (name == "backup") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file() && is_managed_file_name(it->path().filename().string()) &&
               backup_precedence(name) != BackupPrecedence::other && it->last_write_time() < made) {
      names.push_back(name);
    }
  }
  return names;
}

std::string newest_archive(const TempRoot& root) {
  std::vector<std::string> archives = names_in(root, "/var/www/html/backup/repository");
  std::sort(archives.begin(), archives.end());
  return archives.empty() ? "" : archives.back();
}

// The night's archive passes the check, and a restore from the web page and the next start bring
// every file it holds back byte for byte, after the files it holds were changed.
void expect_checked_and_restored_from_the_web_page(TempRoot& root, const std::string& name, const std::string& day) {
  const SimRun checked = run_simulator(root.dir(), event_run({"--", "-restore", "-check", name}));
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_THAT(checked.out, ::testing::HasSubstr("Backupdatei in Ordnung und nutzbar: " + name));
  const std::map<std::string, std::string> files = archived(root.path("/var/www/html/backup/repository/" + name));
  for (const char* changed : {"damvex_config_json.bak", "a0000.dat", "z/s000.dat"}) {
    if (files.contains(changed)) {
      root.write(std::string(web_root_dir) + changed, "anders");
    }
  }
  const SimRun staged = run_simulator(
      root.dir(), event_run({"--start", day + " 00:10:30", "--minutes", "3", "--action",
                             "00:11:30 backup_restore {\"filename\": \"" + name + "\"}", "--", "-verbose"}));
  ASSERT_EQ(staged.exit_code, 0) << staged.out << staged.err;
  ASSERT_TRUE(root.exists("/home/pi/damvex_restore_pending.json")) << staged.out;
  const SimRun applied = start_cut_short(root, day + " 00:20:30", "00:20:31");
  EXPECT_THAT(applied.out, ::testing::HasSubstr("erfolgreich angewendet; produktiver Start mit restaurierten Daten"))
      << applied.out << applied.err;
  expect_as_archived(root, files, "web command and next start");
}

// 5,000 files planted before the program's in the walk used to push the settings file out of
// every archive, and so did a file of nearly 512 MiB: each night now makes an archive that holds
// the settings file, its copy and every other file of the program, names what it left out with
// the cap that left it out, and restores.
TEST(BackupRoundTrip, FiveThousandPlantedFilesThenOneOfNearlyHalfAGibibyteLeaveEachNightAnArchiveThatRestores) {
  TempRoot root;
  for (int i = 0; i < 5000; ++i) {
    root.write(std::string(web_root_dir) + fmt::format("a{:04d}.dat", i), std::to_string(i));
  }
  for (const auto& [day, next_day] : {std::pair{"2026-03-29", "2026-03-30"}, std::pair{"2026-03-30", "2026-03-31"}}) {
    SCOPED_TRACE(day);
    const bool second_night = std::string(day) == "2026-03-30";
    if (second_night) {
      root.write(std::string(web_root_dir) + "a.dat", "");
      ASSERT_EQ(::truncate(root.path(std::string(web_root_dir) + "a.dat").c_str(), 536869000), 0);
    }
    const SimRun night = run_simulator(root.dir(), event_run({"--start", std::string(day) + " 23:56:30", "--minutes", "4"}));
    ASSERT_EQ(night.exit_code, 0) << night.out << night.err;
    const std::string name = newest_archive(root);
    ASSERT_TRUE(name.starts_with("backup_" + std::string(day).replace(4, 1, "_").replace(7, 1, "_"))) << name;
    const std::map<std::string, std::string> files = archived(root.path("/var/www/html/backup/repository/" + name));
    EXPECT_EQ(files.size(), 5000U);
    EXPECT_TRUE(files.contains("damvex_config_json.dat"));
    EXPECT_TRUE(files.contains("damvex_config_json.bak"));
    for (const std::string& f : program_files_before(root, root.path("/var/www/html/backup/repository/" + name))) {
      EXPECT_TRUE(files.contains(f)) << f;
    }
    const std::string line = left_out_line(root);
    EXPECT_THAT(line, ::testing::HasSubstr(" (Backup hat bereits 5000 Dateien)")) << line;
    if (second_night) {
      EXPECT_THAT(line, ::testing::HasSubstr("Nicht gesichert: a.dat (Backup erreicht 536870912 Bytes), ")) << line;
    }
    ASSERT_NO_FATAL_FAILURE(expect_checked_and_restored_from_the_web_page(root, name, next_day));
    stdfs::remove(root.path("/var/www/html/backup.log"));
  }
}

// 5,000 long names before 100 short ones in the walk: longest first, the manifest's cap leaves out
// long names only, so that every short file and as many long ones as the manifest takes are held,
// and no file is named for the count the archive does not reach.
TEST(BackupRoundTrip, FiveThousandLongNamesAndAHundredShortOnesKeepEveryShortFile) {
  TempRoot root;
  const std::string quotes = std::string(250, '"') + "/" + std::string(250, '"') + "/" + std::string(250, '"') + "/";
  for (int i = 0; i < 5000; ++i) {
    root.write(std::string(web_root_dir) + quotes + std::string(150, '"') + fmt::format("{:04d}.dat", i), "x");
  }
  for (int i = 0; i < 100; ++i) {
    root.write(std::string(web_root_dir) + fmt::format("z/s{:03d}.dat", i), "s");
  }
  const SimRun night = run_simulator(root.dir(), event_run({"--start", "2026-03-30 23:56:30", "--minutes", "4"}));
  ASSERT_EQ(night.exit_code, 0) << night.out << night.err;
  const std::string name = newest_archive(root);
  const std::string archive = root.path("/var/www/html/backup/repository/" + name);
  const std::map<std::string, std::string> files = archived(archive);
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(files.contains(fmt::format("z/s{:03d}.dat", i))) << i;
  }
  for (const std::string& f : program_files_before(root, archive)) {
    EXPECT_TRUE(files.contains(f)) << f;
  }
  const auto long_ones = std::count_if(files.begin(), files.end(), [](const auto& f) { return f.first.starts_with("\""); });
  EXPECT_GT(long_ones, 1500);
  EXPECT_LT(files.size(), 5000U);
  const std::string line = left_out_line(root);
  EXPECT_THAT(line, ::testing::HasSubstr("(Manifest erreicht 4194304 Bytes)")) << line.substr(0, 300);
  EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("5000 Dateien")));
  EXPECT_THAT(line, ::testing::EndsWith(" und " + std::to_string(5000 - long_ones - 20) + " weitere"));
  // As many long ones as the manifest takes: one more would not fit.
  const nlohmann::ordered_json inspected = inspect_zip(archive);
  const std::uint64_t manifest_size = inspected["entries"].back()["file_size"].get<std::uint64_t>();
  EXPECT_LE(manifest_size, 4194304U);
  BackupManifest one;
  one.files.push_back({"a.dat", 1, std::string(64, '0')});
  BackupManifest two = one;
  two.files.push_back({quotes + std::string(150, '"') + "0000.dat", 1, std::string(64, '0')});
  EXPECT_GT(manifest_size + backup_manifest_text(two).size() - backup_manifest_text(one).size(), 4194304U);
  ASSERT_NO_FATAL_FAILURE(expect_checked_and_restored_from_the_web_page(root, name, "2026-03-31"));
}

// A copy of the settings that the program runs without, spoilt by someone else after its last
// save: the night's archive leaves it out, names it, and passes the check.
class PlantedSettingsCopy : public ::testing::TestWithParam<const char*> {};

TEST_P(PlantedSettingsCopy, IsLeftOutOfTheNightsArchiveWhichPassesTheCheck) {
  TempRoot root;
  const SimRun night = run_simulator(
      root.dir(), event_run({"--start", "2026-03-30 23:56:30", "--minutes", "4", "--plant",
                             std::string("23:58 /var/www/html/damvex_config_json.bak=") + GetParam()}));
  ASSERT_EQ(night.exit_code, 0) << night.out << night.err;
  ASSERT_TRUE(night.has("plant /var/www/html/damvex_config_json.bak")) << night.out;
  const std::vector<std::string> archives = names_in(root, "/var/www/html/backup/repository");
  ASSERT_EQ(archives.size(), 1U) << ::testing::PrintToString(archives);
  const std::map<std::string, std::string> files = archived(root.path("/var/www/html/backup/repository/" + archives[0]));
  EXPECT_TRUE(files.contains("damvex_config_json.dat"));
  EXPECT_FALSE(files.contains("damvex_config_json.bak"));
  EXPECT_THAT(left_out_line(root), ::testing::HasSubstr("damvex_config_json.bak (Restore lehnt ab: "))
      << root.read("/var/www/html/backup.log");
  const SimRun checked = run_simulator(root.dir(), event_run({"--", "-restore", "-check", archives[0]}));
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedSettingsCopy, ::testing::Values("garbage", "empty", "deep"));

// After a data reset the plug file is gone; an archive uploaded again and restored from the web
// page brings it back for the web server's group alone, as the program itself writes it.
TEST(BackupRoundTrip, AfterADataResetARestoredPlugFileIsForTheWebGroupOnly) {
  TempRoot root;
  const SimRun night =
      run_simulator(root.dir(), event_run({"--start", "2026-03-30 23:56:30", "--minutes", "4", "--plugs", "1"}));
  ASSERT_EQ(night.exit_code, 0) << night.out << night.err;
  const std::vector<std::string> archives = names_in(root, "/var/www/html/backup/repository");
  ASSERT_EQ(archives.size(), 1U) << ::testing::PrintToString(archives);
  const std::string name = archives[0];
  ASSERT_TRUE(archived(root.path("/var/www/html/backup/repository/" + name)).contains("damvex_sem6000_json.dat"));
  const std::string copy = root.read("/var/www/html/backup/repository/" + name);

  const SimRun reset = run_simulator(root.dir(), event_run({"--", "-clean", "data"}));
  ASSERT_EQ(reset.exit_code, 0) << reset.out << reset.err;
  ASSERT_FALSE(root.exists("/var/www/html/damvex_sem6000_json.dat"));
  root.write("/var/www/html/backup/upload/" + name.substr(0, name.size() - 6) + ".zip", copy);
  // The first start after the reset takes longer: the commands wait for its loop.
  const SimRun imported = run_simulator(
      root.dir(), event_run({"--start", "2026-03-31 00:40:30", "--minutes", "4", "--action",
                             "00:42:30 backup_upload_import", "--action",
                             "00:43:30 backup_restore {\"filename\": \"" + name + "\"}", "--", "-verbose"}));
  ASSERT_EQ(imported.exit_code, 0) << imported.out << imported.err;
  ASSERT_TRUE(root.exists("/home/pi/damvex_restore_pending.json")) << imported.out;
  const SimRun applied = start_cut_short(root, "2026-03-31 00:50:30", "00:50:31");
  EXPECT_THAT(applied.out, ::testing::HasSubstr("erfolgreich angewendet; produktiver Start mit restaurierten Daten"))
      << applied.out << applied.err;
  struct stat st {};
  ASSERT_EQ(::lstat(root.path("/var/www/html/damvex_sem6000_json.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_gid, 33U) << "www-data of the simulated device";
  }
}

}  // namespace
}  // namespace damvex::testing
