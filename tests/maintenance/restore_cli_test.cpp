// The restore forms of the command line and the upload import: listing, checking without a trace,
// a restore that replaces the managed data and puts it back when it fails, the rollback set of an
// interrupted web restore, and uploads that never hand a linked file to another owner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <tuple>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "controller/panel/clock_thread.hpp"
#include "foundation/text/json_writer.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/restore.hpp"
#include "maintenance/restore_apply.hpp"
#include "maintenance/restore_cli.hpp"
#include "maintenance/restore_staging.hpp"
#include "maintenance/upload_import.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "support/temp_root.hpp"
#include "support/zip_forge.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

using testing::ForgedMember;
using testing::forge_zip;
using ::testing::HasSubstr;
namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* settings_text = R"({"config": {"config_variable_1": {"Wert": "55"}}})";
// The command line forms take this bare name and look it up in the repository, whereas
// restore_backup() is given the full path that put_archive() returns.
constexpr const char* archive = "backup_2026_03_29-23_59_00_d.zip";

// Every regular file and link below `dir`, by relative path: content, or "-> target".
std::map<std::string, std::string> files_below(const std::string& dir) {
  std::map<std::string, std::string> files;
  // With the error code a folder that does not exist yields an empty map instead of an exception,
  // and an error during the walk ends it.
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = stdfs::relative(it->path(), dir).string();
    // Links are asked for first, because is_regular_file() follows a link and would take one that
    // leads to a file for the file itself.
    if (it->is_symlink()) {
      files[rel] = "-> " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      files[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return files;
}

std::vector<std::string> folders_below(const std::string& dir) {
  std::vector<std::string> folders;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    // is_directory() follows links too, so a link to a folder has to be ruled out separately.
    if (e.is_directory() && !e.is_symlink()) {
      folders.push_back(e.path().string());
    }
  }
  // The walk has no defined order. Sorting lets two lists taken at different times be compared
  // directly.
  std::sort(folders.begin(), folders.end());
  return folders;
}

bool empty_or_missing(const std::string& dir) { return !stdfs::exists(dir) || stdfs::is_empty(dir); }

class RestoreCli : public ::testing::Test {
 protected:
  // alt_only.csv and the damvex_fuellstand folder are managed data that the test archive lacks,
  // and unverwaltet.txt is not managed. A use must remove the first two and keep the last. Clock
  // and random bytes are fixed because the names of the rollback sets are built from them.
  RestoreCli() {
    root.clock().set_local("2026-03-30 12:34:56");
    update_localtime_pass(platform().clock.wall());
    root.fake().random_source.script({0xde, 0xad, 0xbe, 0xef});
    root.write("/var/www/html/damvex_config_json.dat", R"({"config": {"config_variable_1": {"Wert": "40"}}})");
    root.write("/var/www/html/daten/a.dat", "alt\n");
    root.write("/var/www/html/alt_only.csv", "weg\n");
    root.write("/var/www/html/unverwaltet.txt", "bleibt");
    root.write("/var/www/html/damvex_fuellstand/state.json", "{}");
  }

  // An archive in the repository with the settings, a new a.dat and a new file.
  std::string put_archive(const std::string& name = archive) {
    const std::string device = "/var/www/html/backup/repository/" + name;
    root.write(device, forge_zip({{.name = "damvex_config_json.dat", .content = settings_text},
                                  {.name = "daten/a.dat", .content = "neu\n"},
                                  {.name = "neu.csv", .content = "x;y\n"}}));
    return root.path(device);
  }

  std::string web(const std::string& name) const { return root.path("/var/www/html/" + name); }

  // A web restore prepared and cut off at its first publish: the marker "applying" and its set.
  std::string interrupted_web_restore() {
    // The cut is tied to the name of the first published target and not to a count of renames. At
    // that moment the rollback set is complete and no target has been replaced, so the old data
    // still stands in the web root.
    restore_backup(put_archive());
    bool cut = false;
    root.fs().on_rename([&](const std::string&, const std::string& to) {
      if (to == web("damvex_config_json.dat")) {
        throw ProcessEnded{137};
      }
    });
    try {
      ::testing::internal::CaptureStdout();
      apply_pending_restore_early();
    } catch (const ProcessEnded&) {
      cut = true;
    }
    ::testing::internal::GetCapturedStdout();
    // The hook refers to locals of this function and would also cut the test's own restore of the
    // settings later on.
    root.fs().on_rename(nullptr);
    EXPECT_TRUE(cut);
    // This is the form under which the list offers the set, and in which the check and the use
    // accept it: a fixed prefix and the restore id.
    return "restore-rollback:20260330-123456-deadbeef";
  }

  template <class Form>
  std::string printed(Form form) {
    // The command line forms write to a stream they are given, so their output can be compared as
    // text without capturing stdout.
    std::ostringstream out;
    form(out);
    return out.str();
  }

  testing::TempRoot root;
};

void set_mtime_nofollow(const std::string& path, std::time_t seconds) {
  // Both the access time and the modification time get the same value. With AT_SYMLINK_NOFOLLOW a
  // link would be dated itself and not what it leads to.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(RestoreCli, TheListShowsTheArchivesNewestFirst) {
  const std::string repository = verzeichnis_backup_repository();
  const std::string head = "Verfuegbare Backups in " + repository + ":\n";
  EXPECT_EQ(printed([](std::ostream& o) { _cli_restore_list(o); }), head + "  (keine ZIP-Backups vorhanden)\n")
      << "a missing repository";

  stdfs::create_directories(repository);
  EXPECT_EQ(printed([](std::ostream& o) { _cli_restore_list(o); }), head + "  (keine ZIP-Backups vorhanden)\n");

  // The two times lie 82800 seconds, or 23 hours, apart although the local clock shows the same
  // hour on consecutive days, since summer time began in between. The listing must convert each
  // with the offset of its own day.
  const std::time_t older = 1774738740;  // 2026-03-28 23:59:00 local (CET)
  const std::time_t newer = 1774821540;  // 2026-03-29 23:59:00 local (CEST)
  for (const auto& [name, content, when] : std::vector<std::tuple<std::string, std::string, std::time_t>>{
           {"backup_a_w.zip", "12345", older},
           {"backup_b_d.zip", "1234567", newer},
           {"BACKUP_C.ZIP", "1", newer},
           {"notizen.txt", "x", newer}}) {
    root.write("/var/www/html/backup/repository/" + name, content);
    set_mtime_nofollow(repository + "/" + name, when);
  }
  // A folder and a link with the right ending must not be listed, and neither must the text file
  // above. The link even leads to a listed archive, which would otherwise appear twice.
  stdfs::create_directories(repository + "/ordner.zip");
  stdfs::create_symlink("backup_b_d.zip", repository + "/link.zip");
  // Two archives share the newer time, so the name decides between them: backup_b_d.zip stands
  // before BACKUP_C.ZIP. Ascending byte order would put the capital letter first.
  EXPECT_EQ(printed([](std::ostream& o) { _cli_restore_list(o); }),
            head + "  backup_b_d.zip  (7 Bytes, 2026-03-29 23:59:00)\n"
                   "  BACKUP_C.ZIP  (1 Bytes, 2026-03-29 23:59:00)\n"
                   "  backup_a_w.zip  (5 Bytes, 2026-03-28 23:59:00)\n");
}

TEST_F(RestoreCli, TheRepositoryRulesTakeOnlyARegularArchiveOfTheRepository) {
  put_archive();
  root.write("/var/www/html/BACKUP_X.ZIP", "");
  root.write("/var/www/html/backup/repository/BACKUP_X.ZIP", "zip");
  stdfs::create_symlink(archive, verzeichnis_backup_repository() + "/backup_link.zip");
  root.write("/home/pi/fremd.zip", "zip");
  stdfs::create_symlink(root.path("/home/pi/fremd.zip"), verzeichnis_backup_repository() + "/backup_out.zip");
  // An empty message means that the name is accepted. The two links get different answers: the one
  // that stays inside the repository is turned down for not being a regular file, the one leading
  // out of it for where it ends.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"backup_link.zip", "Regulaere Backupdatei nicht gefunden: backup_link.zip"},
      {"backup_out.zip", "Backupdatei liegt ausserhalb des Backup-Repository"},
      {"x/backup.zip", "Exakten Backup-Dateinamen ohne Pfadangabe verwenden"},
      {"backup.zip/", "Exakten Backup-Dateinamen ohne Pfadangabe verwenden"},
      {"backup.zipx", "Backupdatei muss die Endung .zip besitzen"},
      {"BACKUP_X.ZIP", ""},
      {archive, ""},
  };
  for (const auto& [name, message] : cases) {
    try {
      EXPECT_EQ(_cli_restore_repository_file(name), verzeichnis_backup_repository() + "/" + name);
      // Reached only when the call returned, so a case that names a message fails here. A case
      // without one fails in the handler if the call throws after all.
      EXPECT_EQ(message, "") << name;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), message) << name;
    }
  }
}

TEST_F(RestoreCli, ACheckPrintsWhatTheArchiveHoldsAndLeavesNoFolderBehind) {
  put_archive();
  // A web restore made this folder as root; a plain file stands for it, since root passes any mode.
  root.write("/home/pi/files_to_restore", "");
  // Taken after the plain file was put where the staging folder would be. The check must do its
  // work without that folder and remove whatever folder it makes elsewhere.
  const std::vector<std::string> before = folders_below(root.dir());
  // The unpacked size is the length of the settings plus 8, which is four bytes each for "neu\n"
  // and "x;y\n".
  EXPECT_EQ(printed([](std::ostream& o) { _cli_restore_check(archive, o); }),
            std::string("Backupdatei in Ordnung und nutzbar: ") + archive +
                "\nFormat: Legacy-Backup ohne Manifest\nDateien: 3\nEntpackte Groesse: " +
                std::to_string(std::string(settings_text).size() + 8) + " Bytes\n");
  EXPECT_EQ(folders_below(root.dir()), before);

  // The second member would leave the target folder, so the whole archive is refused. The
  // comparison after it shows that the working folder is also removed when the check ends with an
  // exception.
  root.write("/var/www/html/backup/repository/backup_kaputt.zip",
             forge_zip({{.name = "damvex_config_json.dat", .content = settings_text}, {.name = "../x.dat"}}));
  EXPECT_THROW(printed([](std::ostream& o) { _cli_restore_check("backup_kaputt.zip", o); }), RestoreContentError);
  EXPECT_EQ(folders_below(root.dir()), before);
}

TEST_F(RestoreCli, AUseReplacesTheManagedDataAndLeavesTheRest) {
  put_archive();
  // The managed folder becomes a link to a folder outside the web root. Removing it must take the
  // link alone; a removal that walked through it would delete the file checked at the end.
  stdfs::remove_all(web("damvex_fuellstand"));
  root.write("/home/pi/tank_woanders/state.json", "{}");
  stdfs::create_symlink(root.path("/home/pi/tank_woanders"), web("damvex_fuellstand"));

  EXPECT_EQ(printed([](std::ostream& o) { _cli_restore_use(archive, o); }),
            std::string("Backup vollstaendig wiederhergestellt: ") + archive + "\n");
  const std::map<std::string, std::string> after = files_below(root.path("/var/www/html"));
  EXPECT_EQ(after.at("damvex_config_json.dat"), settings_text);
  EXPECT_EQ(after.at("daten/a.dat"), "neu\n");
  EXPECT_EQ(after.at("neu.csv"), "x;y\n");
  EXPECT_EQ(after.at("unverwaltet.txt"), "bleibt");
  EXPECT_FALSE(after.contains("alt_only.csv")) << "a managed file the archive lacks";
  EXPECT_FALSE(root.exists("/var/www/html/damvex_fuellstand"));
  // The check before it asks whether something exists under the name. This one asks about the link
  // itself, which would still be there if only its target had gone.
  EXPECT_TRUE(stdfs::is_symlink(web("damvex_fuellstand")) == false);
  EXPECT_EQ(root.read("/home/pi/tank_woanders/state.json"), "{}") << "the link went as a link";
  // The repository lies inside the web root, so the purge must step round it, or the archive would
  // be lost by being restored.
  EXPECT_TRUE(after.contains("backup/repository/" + std::string(archive)));
  EXPECT_TRUE(empty_or_missing(verzeichnis_backup_restore_rollback()));
  EXPECT_TRUE(empty_or_missing(verzeichnis_backup_restore()));
}

// What no archive can ever hold, no restore could bring back: a use leaves it where it is, while
// it still removes every other managed file the archive lacks.
TEST_F(RestoreCli, AUseLeavesWhatNoArchiveCanHold) {
  put_archive();
  // The names fall into groups: folders that differ from the program's backup folder only in case,
  // pairs that are equal once case is ignored, characters an archive name cannot carry, the
  // manifest's own name, and look-alikes of the program's files. The use may not delete what stays
  // out of every backup, as nothing could bring it back.
  const std::map<std::string, std::string> kept = {
      {"Backup/notiz.dat", "im Ordner Backup"},
      {"BACKUP/tief/x.csv", "im Ordner BACKUP"},
      {"Notiz.dat", "gross"},
      {"notiz.dat", "klein"},
      {"1:2.csv", "doppelpunkt"},
      {"back\\slash.dat", "rueckstrich"},
      {"Sub/a.dat", "eins"},
      {"sub/A.DAT", "zwei"},
      {"kaputt\xff.dat", "kein UTF-8"},
      {"steuer\x01.dat", "libzip lehnt ab"},
      {"ordner\x1f/x.dat", "libzip lehnt ab, im Ordner"},
      {"damvex_backup_manifest.json", "{}"},
      // Of a name equal to one of the program's own, the backup holds the program's.
      {"AKTUALWERTE.DAT", "gepflanzt"},
      {"DAMVEX_FUELLSTAND/x.json", "gepflanzt im Ordner"},
  };
  for (const auto& [name, content] : kept) {
    root.write("/var/www/html/" + name, content);
  }
  // The lower-case names are the program's own and do go into a backup, so both are removed as
  // managed files while their planted capital twins stay.
  root.write("/var/www/html/aktualwerte.dat", "vom Programm");
  root.write("/var/www/html/damvex_fuellstand/x.json", "vom Programm");
  EXPECT_EQ(printed([](std::ostream& o) { _cli_restore_use(archive, o); }),
            std::string("Backup vollstaendig wiederhergestellt: ") + archive + "\n");

  const std::map<std::string, std::string> after = files_below(root.path("/var/www/html"));
  for (const auto& [name, content] : kept) {
    // Of two names equal without regard to case an archive takes one, the first in byte order. 'N'
    // sorts before 'n' and 'S' before 's', so Notiz.dat and Sub/a.dat count as archived and are
    // removed, while notiz.dat and sub/A.DAT stay.
    if (name == "Notiz.dat" || name == "Sub/a.dat") {
      EXPECT_FALSE(after.contains(name)) << "the first of two names equal under case folding is an archive's";
    } else {
      // The count is asked first because at() would throw for a lost file and end the test before
      // the other names were looked at.
      EXPECT_EQ(after.count(name) == 1 ? after.at(name) : "(fehlt)", content) << name;
    }
  }
  EXPECT_FALSE(after.contains("alt_only.csv"));
  EXPECT_FALSE(after.contains("aktualwerte.dat"));
  EXPECT_FALSE(after.contains("damvex_fuellstand/x.json"));
  EXPECT_EQ(after.at("neu.csv"), "x;y\n");
}

TEST_F(RestoreCli, AUseThatFailsWhilePublishingPutsTheOldDataBack) {
  put_archive();
  // Taken after the archive was put into the repository, so the later comparison covers the whole
  // web root including the repository.
  const std::map<std::string, std::string> before = files_below(root.path("/var/www/html"));
  root.fs().fail_rename_to(web("neu.csv"), EIO);  // the third file moved into the web root
  std::ostringstream out;
  // Unlike the apply at a start, the command passes the error on to its caller. It has already put
  // the old data back by then and does not wait for another start.
  EXPECT_THROW(_cli_restore_use(archive, out), RestoreSystemError);
  root.fs().fail_rename_to(web("neu.csv"), 0);

  const std::vector<std::string> staged = [&] {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(verzeichnis_backup_restore())) {
      names.push_back(e.path().string());
    }
    return names;
  }();
  // The checked files are kept on failure, in one folder. The assertion also guards the access to
  // the first entry just below.
  ASSERT_EQ(staged.size(), 1U);
  EXPECT_EQ(out.str(), "Restore abgebrochen. Gepruefte Dateien bleiben zur Diagnose in: " + staged[0] +
                           "\nVorheriger Datenbestand wurde wiederhergestellt\n");
  EXPECT_EQ(files_below(root.path("/var/www/html")), before);
  EXPECT_TRUE(empty_or_missing(verzeichnis_backup_restore_rollback()));
}

TEST_F(RestoreCli, AFailedMoveBackSaysWhereTheDataLies) {
  put_archive();
  root.fs().fail_rename_to(web("neu.csv"), EIO);
  // The archive has no alt_only.csv, so this target is renamed to only while the old data is moved
  // back. The publish therefore fails at neu.csv, and this second error meets the rollback alone.
  root.fs().fail_rename_to(web("alt_only.csv"), EIO);  // the move back of a purged file
  std::ostringstream out;
  EXPECT_THROW(_cli_restore_use(archive, out), RestoreSystemError);
  EXPECT_THAT(out.str(), HasSubstr("KRITISCH: Rueckfuehrung fehlgeschlagen, Sicherung liegt in: " +
                                   verzeichnis_backup_restore_rollback() + "/cli-20260330-123456-deadbeef\n"));
  // The file that could not be moved back must remain in the set, as it is the only copy left. Its
  // folder has the prefix "cli-" before the id.
  EXPECT_EQ(root.read("/home/pi/files_to_restore_rollback/cli-20260330-123456-deadbeef/alt_only.csv"), "weg\n");
}

TEST_F(RestoreCli, AUseIsRefusedWhileAWebRestoreIsPrepared) {
  // The web restore is only prepared here and has published nothing. That is enough to refuse the
  // command, because two restores would otherwise write to the same targets.
  restore_backup(put_archive());
  std::ostringstream out;
  try {
    _cli_restore_use(archive, out);
    ADD_FAILURE() << "accepted";
  } catch (const RestoreStateRefused& e) {
    EXPECT_STREQ(e.what(),
                 "Aktiver Web-Restore vorhanden; nur die angezeigte Restore-Rueckrollsicherung kann manuell verwendet "
                 "werden");
  }
  EXPECT_EQ(root.read("/var/www/html/daten/a.dat"), "alt\n");
}

TEST_F(RestoreCli, TheRollbackSetOfAnInterruptedWebRestoreIsListedCheckedAndUsed) {
  const std::string name = interrupted_web_restore();
  EXPECT_THAT(printed([](std::ostream& o) { _cli_restore_list(o); }),
              HasSubstr("\n\nVorhandener Rollback-Aenderungsbestand:\n  " + name + "\n"));
  // The two saved files are the settings and daten/a.dat, the ones that the archive overwrites.
  // The total is higher because it also counts entries for which there was no file to save.
  EXPECT_EQ(printed([&](std::ostream& o) { _cli_restore_check(name, o); }),
            "Rollback-Aenderungsbestand verwendbar: " + name +
                "\nGesicherte vorhandene Dateien: 2\nEintraege insgesamt: 5\nIntegritaetspruefung: erfolgreich\n");

  EXPECT_EQ(printed([&](std::ostream& o) { _cli_restore_use(name, o); }),
            "Rollback-Aenderungsbestand angewendet: " + name + "\n");
  EXPECT_EQ(root.read("/var/www/html/daten/a.dat"), "alt\n");
  EXPECT_FALSE(root.exists("/var/www/html/neu.csv"));
  // With the marker gone, the next start does not roll back a second time. It is kept under its
  // failed name, with a reason that tells a manual rollback from an automatic one.
  EXPECT_FALSE(root.exists("/home/pi/damvex_restore_pending.json"));
  EXPECT_EQ(parse_json(root.read("/home/pi/damvex_restore_pending.json.failed.20260330-123456-deadbeef"))["error"],
            "Restore-Rueckrollsicherung manuell mit -restore -use angewendet");
  EXPECT_THAT(printed([](std::ostream& o) { _cli_restore_list(o); }),
              ::testing::Not(HasSubstr("Rollback-Aenderungsbestand")));
}

TEST_F(RestoreCli, ADamagedOrForeignRollbackSetIsNoSet) {
  const std::string name = interrupted_web_restore();
  // Shows that the set is accepted to begin with, so that each refusal below can be traced to the
  // one change made before it. The repair further down is checked for the same reason.
  ASSERT_TRUE(_cli_valid_restore_rollback());
  const std::string copy = root.path("/home/pi/files_to_restore_rollback/20260330-123456-deadbeef/files/daten/a.dat");
  std::ofstream(copy) << "kaputt";
  EXPECT_FALSE(_cli_valid_restore_rollback());
  std::ofstream(copy) << "alt\n";
  ASSERT_TRUE(_cli_valid_restore_rollback());

  // A set of the command line's own has no marker that names it.
  Json marker = parse_json(root.read("/home/pi/damvex_restore_pending.json"));
  marker["restore_id"] = "cli-20260330-123456-deadbeef";
  marker["rollback_path"] = root.path("/home/pi/files_to_restore_rollback/cli-20260330-123456-deadbeef");
  // The folder is renamed along with the marker's path, so the marker and the set still agree.
  // What is left to refuse is the id with the command line's prefix.
  stdfs::rename(root.path("/home/pi/files_to_restore_rollback/20260330-123456-deadbeef"), marker["rollback_path"]);
  write_restore_marker(marker);
  EXPECT_FALSE(_cli_valid_restore_rollback());
  // An unreadable marker counts as no set here and raises nothing, whereas the apply at a start
  // throws on it.
  root.write("/home/pi/damvex_restore_pending.json", "{kaputt");
  EXPECT_FALSE(_cli_valid_restore_rollback());
}

TEST_F(RestoreCli, AMoveAcrossFileSystemsCopiesSyncsAndUnlinks) {
  root.write("/home/pi/von/ordner/a.dat", "inhalt");
  ::chmod(root.path("/home/pi/von/ordner/a.dat").c_str(), 0600);
  stdfs::create_symlink("a.dat", root.path("/home/pi/von/ordner/link.dat"));
  stdfs::create_directories(root.path("/var/www/html/nach"));
  // The folder and both entries inside it get the error that a rename between file systems gives.
  // Neither moving the folder as a whole nor renaming its entries one by one can succeed, which
  // leaves copying.
  for (const char* to : {"/var/www/html/nach/ordner", "/var/www/html/nach/ordner/a.dat",
                         "/var/www/html/nach/ordner/link.dat"}) {
    root.fs().fail_rename_to(root.path(to), EXDEV);
  }
  // The source may go only after everything has been copied. The checks that follow cover what a
  // plain copy of the contents would lose: the mode 0600 and the link, which must arrive as a link
  // with its text unchanged.
  move_restore_entry(root.path("/home/pi/von/ordner"), root.path("/var/www/html/nach/ordner"));
  EXPECT_FALSE(root.exists("/home/pi/von/ordner"));
  EXPECT_EQ(root.read("/var/www/html/nach/ordner/a.dat"), "inhalt");
  struct stat st {};
  ASSERT_EQ(::lstat(root.path("/var/www/html/nach/ordner/a.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(stdfs::read_symlink(root.path("/var/www/html/nach/ordner/link.dat")), "a.dat");
}

// Takes over the fixture's fixed clock and its web root, and adds an upload folder whose files are
// taken in by add_to_repository().
class UploadImport : public RestoreCli {
 protected:
  void upload(const std::string& name, const std::string& content = "zip") {
    root.write("/var/www/html/backup/upload/" + name, content);
  }
  std::vector<std::string> names_in(const std::string& device_dir) const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(root.path(device_dir))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The changes of owner are read from the test root's record and not from the files, so the tests
  // can check them without running as root.
  std::vector<testing::TempRoot::OwnerChange> chowns() { return root.owner_changes(); }
};

TEST_F(UploadImport, ArchivesJoinTheRepositoryClassedAndTheRestGoes) {
  stdfs::create_directories(verzeichnis_backup_repository());
  root.write("/var/www/html/backup/repository/backup_2026_03_01-23_59_00_m.zip", "alt");
  upload("backup_2026_03_01-23_59_00_m.zip", "neu");
  upload("backup_2026_03_29-23_59_00.zip");
  upload("readme.txt", "lies mich");
  add_to_repository();
  // The name that already ends in a class letter is kept and replaces the archive of that name.
  // The other gets an underscore and a class appended, of which only the start is checked here.
  EXPECT_THAT(names_in("/var/www/html/backup/repository"),
              ::testing::ElementsAre("backup_2026_03_01-23_59_00_m.zip", ::testing::StartsWith("backup_2026_03_29-23_59_00_")));
  EXPECT_EQ(root.read("/var/www/html/backup/repository/backup_2026_03_01-23_59_00_m.zip"), "neu")
      << "an archive of the same name is replaced";
  EXPECT_TRUE(names_in("/var/www/html/backup/upload").empty());
  const std::string repository = verzeichnis_backup_repository();
  const std::string upload_dir = verzeichnis_backup_upload();
  // The archives hold the settings' secrets: the web server's group reads them, nobody else.
  EXPECT_EQ(chowns(), (std::vector<testing::TempRoot::OwnerChange>{
                          {"pi:www-data", repository},
                          {"pi:www-data", upload_dir + "/backup_2026_03_01-23_59_00_m.zip"},
                          {"pi:www-data", upload_dir + "/backup_2026_03_29-23_59_00.zip"}}));
  EXPECT_EQ(stdfs::status(repository).permissions(), static_cast<stdfs::perms>(0750));
  for (const auto& e : stdfs::directory_iterator(repository)) {
    EXPECT_EQ(e.status().permissions(), static_cast<stdfs::perms>(0640)) << e.path();
  }
}

TEST_F(UploadImport, AMissingRepositoryIsMadeAndAFileInItsPlaceMovedAside) {
  upload("backup_2026_03_29-23_59_00.zip");
  add_to_repository();
  EXPECT_THAT(names_in("/var/www/html/backup/repository"),
              ::testing::ElementsAre(::testing::StartsWith("backup_2026_03_29-23_59_00_")));

  stdfs::remove_all(verzeichnis_backup_repository());
  // A plain file where the folder belongs would make every move fail or overwrite that file. It is
  // renamed and not deleted, so its content stays available, and the boot log names the new place.
  root.write("/var/www/html/backup/repository", "kein Ordner");
  upload("backup_2026_03_30-23_59_00.zip");
  add_to_repository();
  EXPECT_THAT(names_in("/var/www/html/backup/repository"),
              ::testing::ElementsAre(::testing::StartsWith("backup_2026_03_30-23_59_00_")));
  EXPECT_THAT(names_in("/var/www/html/backup"),
              ::testing::ElementsAre("repository", ::testing::StartsWith("repository_corrupt_"), "upload"));
  EXPECT_THAT(root.read("/var/www/html/bootlog.log"),
              HasSubstr("war kein Verzeichnis (Datei), beiseitegelegt als repository_corrupt_"));
}

// A link and a hard link (where `fs.protected_hardlinks` is off) to a root file: neither is taken in,
// and the file keeps its owner and its mode.
TEST_F(UploadImport, ALinkInTheUploadIsPassedOverAndItsTargetKeepsItsOwner) {
  stdfs::create_directories(verzeichnis_backup_repository());
  root.write("/etc/shadow", "geheim");
  ASSERT_EQ(::chmod(root.path("/etc/shadow").c_str(), 0600), 0);
  upload("backup_2026_03_29-23_59_00.zip");
  stdfs::create_symlink(root.path("/etc/shadow"), verzeichnis_backup_upload() + "/backup_x.zip");
  // A hard link looks like any regular file, and only its link count of 2 gives it away. A change
  // of owner or mode through this name would change the protected file itself.
  ASSERT_EQ(::link(root.path("/etc/shadow").c_str(), (verzeichnis_backup_upload() + "/backup_y.zip").c_str()), 0);
  add_to_repository();
  // The verbose log puts the caller beside the line's own tag.
  const std::string verbose = root.read("/var/www/html/verbose.log");
  EXPECT_THAT(verbose,
              HasSubstr("[Backup-Upload][add_to_repository] : keine regulaere Datei, uebersprungen: backup_x.zip"));
  EXPECT_THAT(verbose, HasSubstr("[Backup-Upload][add_to_repository] : harter Link (2 Namen), uebersprungen: backup_y.zip"));
  // Both entries stay in the upload folder, unlike an ordinary file that is no archive, which is
  // deleted.
  EXPECT_TRUE(stdfs::is_symlink(verzeichnis_backup_upload() + "/backup_x.zip"));
  EXPECT_TRUE(stdfs::is_regular_file(verzeichnis_backup_upload() + "/backup_y.zip"));
  EXPECT_THAT(names_in("/var/www/html/backup/repository"),
              ::testing::ElementsAre(::testing::StartsWith("backup_2026_03_29-23_59_00_")));
  EXPECT_EQ(root.read("/etc/shadow"), "geheim");
  EXPECT_EQ(stdfs::status(root.path("/etc/shadow")).permissions(), static_cast<stdfs::perms>(0600));
  for (const auto& change : chowns()) {
    EXPECT_THAT(change.path, ::testing::Not(HasSubstr("backup_x.zip")));
    EXPECT_THAT(change.path, ::testing::Not(HasSubstr("backup_y.zip")));
    EXPECT_THAT(change.path, ::testing::Not(HasSubstr("shadow")));
  }
  // The recorded changes cover those made by the program itself. This line adds that no external
  // chown was run either, which would leave no entry in that record.
  EXPECT_TRUE(root.runner().calls_of("chown").empty());
}

TEST_F(UploadImport, AnUploadFolderThatIsALinkMovesNothing) {
  stdfs::create_directories(verzeichnis_backup_repository());
  root.write("/home/pi/elsewhere/backup_2026_03_29-23_59_00.zip", "zip");
  stdfs::create_directories(verzeichnis_backup());
  stdfs::create_symlink(root.path("/home/pi/elsewhere"), verzeichnis_backup_upload());
  // The whole import is refused before anything is changed: the archive behind the link stays, and
  // not even the repository's owner is set.
  EXPECT_THROW(add_to_repository(), Error);
  EXPECT_TRUE(names_in("/var/www/html/backup/repository").empty());
  EXPECT_TRUE(root.exists("/home/pi/elsewhere/backup_2026_03_29-23_59_00.zip"));
  EXPECT_TRUE(chowns().empty());
}

TEST_F(UploadImport, AMoveThatFailsKeepsTheOtherFiles) {
  stdfs::create_directories(verzeichnis_backup_repository());
  upload("backup_2026_03_29-23_59_00.zip");
  upload("backup_2026_03_30-23_59_00.zip");
  upload("readme.txt", "lies mich");
  // The handler answers only for the move of the second archive, with an error text and exit code
  // 1. For every other call it returns no value and so leaves the process to its usual handling.
  root.fake().processes.on_call([](const FakeProcesses::Call& c) -> std::optional<FakeProcesses::Reply> {
    if (c.program() == "mv" && c.text().find("backup_2026_03_30") != std::string::npos) {
      return FakeProcesses::Reply{.err = "mv: Eingabe-/Ausgabefehler", .rc = 1};
    }
    return std::nullopt;
  });
  add_to_repository();
  // The error does not reach the caller, and the first archive is still taken in. As one move
  // failed, the deletion of the remaining files is left out, so readme.txt stays beside the
  // archive that could not be moved and nothing is lost.
  EXPECT_EQ(names_in("/var/www/html/backup/upload"),
            (std::vector<std::string>{"backup_2026_03_30-23_59_00.zip", "readme.txt"}));
  EXPECT_THAT(names_in("/var/www/html/backup/repository"),
              ::testing::ElementsAre(::testing::StartsWith("backup_2026_03_29-23_59_00_")));
}

}  // namespace
}  // namespace damvex
