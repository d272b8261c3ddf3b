// The backup archive: which files it holds and how, read back by an independent reader; its
// classing and pruning by retention class; a failing backup; the synchronisation's lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "controller/panel/clock_thread.hpp"
#include "foundation/device/network_state.hpp"
#include "foundation/files/digests.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "foundation/text/json_writer.hpp"
#include "maintenance/backup_archive.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/backup_places.hpp"
#include "maintenance/restore.hpp"
#include "maintenance/restore_staging.hpp"
#include "maintenance/sha256.hpp"
#include "maintenance/zip_archive.hpp"
#include "platform/fake/fake_processes.hpp"
#include "platform/fake/fake_filesystem.hpp"
#include "platform/platform.hpp"
#include "support/temp_root.hpp"
#include "support/zip_inspect.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

// Each test gets its own temporary root and a fake clock that stands at a Monday evening which
// ends neither a week, a month nor a year. An archive made at that time therefore ends in `_d`;
// tests that need another class or a second archive move the clock with `set_time`.
class Backup : public ::testing::Test {
 protected:
  Backup() { set_time("2026-03-30 23:59:07"); }

  // Moves the fake clock and then hands its wall time to the local-time pass. Both belong
  // together, because the archive names and the log checks in these tests depend on the local
  // time.
  void set_time(const std::string& local) {
    root.clock().set_local(local);
    update_localtime_pass(platform().clock.wall());
  }
  // Gives the real path below the temporary root, for system calls and `std::filesystem`. `put`,
  // by contrast, passes the path as the program sees it, since `root.write` adds the temporary
  // root itself.
  std::string web(std::string_view relative) const { return root.path("/var/www/html/" + std::string(relative)); }
  void put(std::string_view relative, std::string_view content) const {
    root.write("/var/www/html/" + std::string(relative), content);
  }
  // A settings file the restore takes: no archive is made without one.
  void put_settings() const { put("damvex_config_json.dat", R"({"config": {}})"); }
  std::string repository() const { return verzeichnis_backup_repository(); }
  // Takes every entry of the folder, hidden ones included, so an exact match on these names also
  // shows that no `.partial-` temporary was left behind. The names are sorted because a directory
  // iterator promises no order. A missing repository gives an empty list.
  std::vector<std::string> repository_names() const {
    std::vector<std::string> names;
    if (stdfs::exists(repository())) {
      for (const auto& e : stdfs::directory_iterator(repository())) {
        names.push_back(e.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The backup log's texts without their stamps.
  std::vector<std::string> backup_log() const {
    std::vector<std::string> lines;
    if (!root.exists("/var/www/html/backup.log")) {
      return lines;
    }
    const std::string text = root.read("/var/www/html/backup.log");
    std::size_t start = 0;
    // Takes complete lines; text after the last newline is not returned.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      // Cuts after the first `]: `, so a stamped line leaves its message alone. A line without
      // that mark is kept whole, which makes it stand out in an exact match.
      const std::size_t tag = line.find("]: ");
      lines.push_back(tag == std::string::npos ? line : line.substr(tag + 3));
    }
    return lines;
  }
  // A log that was not written reads as empty, so a check for a line fails as an ordinary
  // expectation.
  std::string verbose() const {
    return root.exists("/var/www/html/verbose.log") ? root.read("/var/www/html/verbose.log") : "";
  }

  // Declared last and still usable in the constructor's body, since members are built before that
  // body runs.
  testing::TempRoot root;
};

// ---- names

TEST(BackupNames, TheManagedExtensionIsTheLowerCaseTextAfterTheLastDot) {
  struct Case {
    const char* name;
    const char* extension;
    bool managed;
  };
  // The last dot decides, so `x.json.tmp` is a `tmp` file and not managed. A leading dot alone
  // begins no extension, which leaves `.bak` without one, while `.hidden.csv` has a second dot and
  // counts as `csv`.
  for (const Case& c : {Case{"DATA.JSON", "json", true}, Case{"x.JSONL", "jsonl", true}, Case{"a.b.Dat", "dat", true},
                        Case{".hidden.csv", "csv", true}, Case{".bak", "", false}, Case{"noext", "", false},
                        Case{"x.", "", false}, Case{"image.png", "png", false}, Case{"ap_arp.dns", "dns", true},
                        Case{"production.info", "info", true}, Case{"x.json.tmp", "tmp", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(managed_extension(c.name), c.extension);
    EXPECT_EQ(is_managed_file_name(c.name), c.managed);
  }
}

TEST(BackupNames, AMemberNameIsSafeOnlyInItsCanonicalRelativeForm) {
  struct Case {
    std::string name;
    std::optional<std::string> canonical;
  };
  // Backslashes become slashes, and empty and `.` parts fall away before the verdict: `./C:x` is
  // refused like `C:x`, and `./.` is refused because nothing remains. A `..` part is refused even
  // where it would stay inside, as in `a/../b`. The name with a NUL needs its explicit length, or
  // the literal would end at `a`.
  for (const Case& c : {Case{"dir\\x.dat", "dir/x.dat"}, Case{"dir/./x.dat", "dir/x.dat"}, Case{"a//b", "a/b"},
                        Case{"a/b/", "a/b"}, Case{"../x", std::nullopt}, Case{"/etc/x", std::nullopt},
                        Case{"C:x", std::nullopt}, Case{"./C:x", std::nullopt}, Case{"", std::nullopt},
                        Case{"a/../b", std::nullopt},
                        Case{"./.", std::nullopt}, Case{std::string("a\0b", 3), std::nullopt}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_safe_restore_member_name(c.name), c.canonical);
  }
  // No name in gives no name out, so a caller can pass on an optional name without testing it
  // first.
  EXPECT_EQ(_safe_restore_member_name(std::nullopt), std::nullopt);
}

// ---- the archive

TEST_F(Backup, HoldsTheManagedFilesAndNeitherLinksOutNorFifos) {
  // Plants a file for each rule of the walk: managed extensions in upper case, an unmanaged one,
  // the backup folder, the manifest's own name at the top and deeper down, links of four kinds and
  // a FIFO.
  put_settings();
  put("DATA.JSON", "{}");
  put("x.JSONL", "{\"a\":1}\n");
  put("sub/backup/a.dat", "a");
  put("sub/damvex_backup_manifest.json", "deep");
  put("image.png", "png");
  put("backup/upload/notes.json", "{}");
  put("damvex_backup_manifest.json", "top");
  root.write("/etc/shadow", "root:secret");
  // This link leads to a folder inside the web root, yet the expected names hold nothing under
  // `linkdir/`. Following it would archive the files of `sub` twice.
  stdfs::create_directory_symlink(web("sub"), web("linkdir"));
  stdfs::create_symlink(web("DATA.JSON"), web("inside.dat"));
  stdfs::create_symlink(root.path("/etc/shadow"), web("outside.dat"));
  stdfs::create_symlink(web("missing.dat"), web("dangling.dat"));
  ASSERT_EQ(::mkfifo(web("f.dat").c_str(), 0644), 0);

  create_backupfile();

  ASSERT_THAT(repository_names(), ElementsAre("backup_2026_03_30-23_59_07_d.zip"));
  const std::string archive = repository() + "/backup_2026_03_30-23_59_07_d.zip";
  const Json inspected = testing::inspect_zip(archive);
  // The files of a folder come before its subfolders, each group in byte order, so `DATA.JSON`
  // stands ahead of the lower-case names. The planted top-level manifest gives way to the
  // generated one, which comes last, while the file of that name in `sub` is ordinary data.
  // Nothing from the top-level `backup` folder is held.
  EXPECT_THAT(testing::zip_entry_names(inspected),
              ElementsAre("DATA.JSON", "damvex_config_json.dat", "inside.dat", "x.JSONL", "sub/damvex_backup_manifest.json",
                          "sub/backup/a.dat",
                          "damvex_backup_manifest.json"));
  // A link that stays inside the web root is archived as a file under its own name. The digest of
  // `{}` shows that the content came from `DATA.JSON` and that no link was stored.
  for (const Json& e : inspected["entries"]) {
    if (e["name"] == "inside.dat") {
      EXPECT_EQ(e["sha256"], sha256_hex("{}"));  // the target's content
    }
  }
  const std::string v = verbose();
  EXPECT_THAT(v, HasSubstr("[zip_directory] outside.dat nicht gesichert: Link ausserhalb des Webverzeichnisses"));
  EXPECT_THAT(v, HasSubstr("[zip_directory] dangling.dat nicht gesichert: Link ohne Ziel"));
  EXPECT_THAT(v, HasSubstr("[zip_directory] f.dat nicht gesichert: keine regulaere Datei"));
  EXPECT_THAT(v, HasSubstr("Ende - Konfigurationsbackup in " + repository() + "/backup_2026_03_30-23_59_07.zip"));
  // The watchdog block reads as off once the backup is over. The test of a file that cannot be
  // opened expects the same after a failure.
  EXPECT_FALSE(main_watchdog_block.get().ok);
  // A rename is sure to survive a power cut only once its directory has been synced. One sync for
  // the whole backup is expected, not one for each rename.
  EXPECT_EQ(root.fs().directory_syncs(repository()), 1U);
}

// The archives are the web group's to read: a link or hard link that the web server's user
// planted at a managed name to a sealed file (a queued mail, 0600) brings none of it in, while a
// file of the web group (0640) and a link to a shared file still go.
TEST_F(Backup, TakesNoFileSealedToItsOwnerNotEvenThroughALinkOrHardLink) {
  put_settings();
  // `0001` is no managed extension, so this file would stay out under its own name whatever its
  // mode. The link and the hard link below give it managed names, and then the mode has to keep it
  // out.
  put("email.0001", "Subject: geheim\n");
  ASSERT_EQ(::chmod(web("email.0001").c_str(), 0600), 0);
  put("gruppe.json", "{}");
  ASSERT_EQ(::chmod(web("gruppe.json").c_str(), 0640), 0);
  stdfs::create_symlink(web("email.0001"), web("mail.dat"));
  // A hard link is a regular file like any other, so nothing about its type gives it away. It
  // shares the inode and with it the mode 0600, which is why the decision has to rest on the mode
  // and not on the path.
  ASSERT_EQ(::link(web("email.0001").c_str(), web("hart.dat").c_str()), 0);
  stdfs::create_symlink(web("gruppe.json"), web("verweis.dat"));

  create_backupfile();

  const Json inspected = testing::inspect_zip(repository() + "/backup_2026_03_30-23_59_07_d.zip");
  EXPECT_THAT(testing::zip_entry_names(inspected),
              ElementsAre("damvex_config_json.dat", "gruppe.json", "verweis.dat", "damvex_backup_manifest.json"));
  for (const char* sealed : {"mail.dat", "hart.dat"}) {
    EXPECT_THAT(verbose(), HasSubstr(std::string("[zip_directory] ") + sealed +
                                     " nicht gesichert: fuer den Webserver nicht lesbar"));
  }
}

// Calls `zip_directory` itself instead of the whole nightly backup, so the archive keeps the plain
// name `x.zip` and no classing or pruning takes part.
TEST_F(Backup, EntriesCarryTimeAndModeAndTheManifestComesLast) {
  put("b.dat", "bbbb");
  put("a/c.csv", "1;2;3\n");
  put("old.dat", "old");
  put("a/damvex_config.csv", "1");  // a settings file anywhere counts
  ASSERT_EQ(::chmod(web("b.dat").c_str(), 0640), 0);
  // 2024-05-06 07:08:11 local: DOS times keep even seconds.
  struct tm t {};
  // `tm_year` counts from 1900 and `tm_mon` from 0, so 124 and 4 mean May 2024. The `tm_isdst` of
  // -1 below lets `mktime` find out whether summer time applied, which keeps the local hour at 7.
  t.tm_year = 124;
  t.tm_mon = 4;
  t.tm_mday = 6;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 11;
  t.tm_isdst = -1;
  const time_t b_time = ::mktime(&t);
  // `utimensat` takes the access time first and the modification time second; both get the same
  // value.
  const struct timespec b_times[2] = {{b_time, 0}, {b_time, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, web("b.dat").c_str(), b_times, 0), 0);
  const struct timespec old_times[2] = {{86400, 0}, {86400, 0}};  // 1970: before DOS times begin
  ASSERT_EQ(::utimensat(AT_FDCWD, web("old.dat").c_str(), old_times, 0), 0);

  stdfs::create_directories(repository());
  zip_directory(root.path("/var/www/html/"), repository() + "/x.zip");

  const Json inspected = testing::inspect_zip(repository() + "/x.zip", {std::string(backup_manifest_name)});
  ASSERT_THAT(testing::zip_entry_names(inspected),
              ElementsAre("b.dat", "old.dat", "a/c.csv", "a/damvex_config.csv", "damvex_backup_manifest.json"));
  const Json& b = inspected["entries"][0];
  // DOS times count seconds in steps of two, so 07:08:11 comes back as 07:08:10.
  EXPECT_EQ(b["date_time"], Json::parse("[2024, 5, 6, 7, 8, 10]"));
  // The upper 16 bits of the external attributes hold the Unix mode with its file type. A creating
  // system of 3 tells a reader that they are to be read that way.
  EXPECT_EQ(b["external_attr"].get<std::uint32_t>() >> 16, S_IFREG | 0640U);
  EXPECT_EQ(b["create_system"], 3);
  EXPECT_EQ(b["compress_type"], 8);  // deflate
  // The file is dated to the second day of 1970. ZIP's DOS dates start in 1980, so the stamp is
  // raised to the first moment they can express.
  EXPECT_EQ(inspected["entries"][1]["date_time"], Json::parse("[1980, 1, 1, 0, 0, 0]"));

  const Json& m = inspected["entries"][4];
  // The manifest entry carries bare permission bits of 0600, without the regular-file type that
  // the archived files have.
  EXPECT_EQ(m["external_attr"].get<std::uint32_t>() >> 16, 0600U);
  EXPECT_EQ(m["compress_type"], 8);
  const std::string text = inspected["texts"][std::string(backup_manifest_name)].get<std::string>();
  EXPECT_EQ(testing::last_of(text), '\n');
  const Json manifest = parse_json(text);
  // The JSON type keeps the order of the text, so this match pins the order of the members as well
  // as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.items()) {
    keys.push_back(key);
  }
  EXPECT_THAT(keys, ElementsAre("backup_format", "created_at", "program_version", "restore_scope", "files"));
  EXPECT_EQ(manifest["backup_format"], 2);
  EXPECT_EQ(manifest["restore_scope"], "managed_overlay");
  EXPECT_EQ(manifest["created_at"].get<std::string>().size(), 20U);
  ASSERT_EQ(manifest["files"].size(), 4U);
  // The manifest lists its files by full path, so `a/c.csv` comes before `b.dat`. The archive has
  // the top-level files first, which is why the loop below looks each entry up by name instead of
  // by position.
  const char* sorted[] = {"a/c.csv", "a/damvex_config.csv", "b.dat", "old.dat"};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& f = manifest["files"][i];
    EXPECT_EQ(f["path"], sorted[i]);
    for (const Json& e : inspected["entries"]) {
      if (e["name"] == f["path"]) {
        EXPECT_EQ(f["sha256"], e["sha256"]);
        EXPECT_EQ(f["size"], e["file_size"]);
      }
    }
  }
  // Reading the manifest and writing it again gives the same bytes, so the reader drops nothing
  // that the writer puts in.
  EXPECT_EQ(text, backup_manifest_text(read_backup_manifest(text)));
  EXPECT_TRUE(repository_names() == std::vector<std::string>{"x.zip"});
}

// An archive without a settings file that the restore takes is one no restore accepts: the night
// makes none, says why after its FEHLER line, and leaves the repository, retention included, as
// it was; the next night with its settings back makes its archive.
TEST_F(Backup, WithoutASettingsFileTheRestoreTakesTheNightMakesNoArchive) {
  // The first part uses a root outside the web directory with nothing in it. The refusal must also
  // leave no temporary in the repository.
  const std::string empty = root.path("/srv/leer/");
  stdfs::create_directories(empty);
  stdfs::create_directories(repository());
  try {
    zip_directory(empty, repository() + "/leer.zip");
    FAIL() << "an empty web root gave an archive";
  } catch (const RestoreContentError& e) {
    EXPECT_STREQ(e.what(), "Backup enthaelt keine erwartete Hauptkonfiguration");
  }
  EXPECT_TRUE(repository_names().empty());

  // Each case plants settings files that do not count and gives the exact list that the log must
  // show, with the walk's reason or the restore's own refusal in brackets.
  const struct {
    const char* label;
    std::function<void()> plant;
    std::string left_out;
  } cases[] = {
      {"dangling link and a spoilt copy",
       [&] {
         stdfs::create_symlink(web("nirgends.json"), web("damvex_config_json.dat"));
         put("damvex_config_json.bak", "kein json");
       },
       "Nicht gesichert: damvex_config_json.dat (Link ohne Ziel), damvex_config_json.bak (Restore lehnt ab: "
       "Konfigurationsstruktur ungueltig: damvex_config_json.bak)"},
      {"an empty legacy file in a folder", [&] { put("alt/damvex_config.csv", ""); },
       "Nicht gesichert: alt/damvex_config.csv (Restore lehnt ab: Legacy-Konfiguration ist leer: "
       "alt/damvex_config.csv)"},
  };
  // Ten days old: the retention would delete it.
  const std::string earlier = "/var/www/html/backup/repository/backup_2026_03_20-23_59_00_d.zip";
  // The whole web root is emptied first, which also removes `backup.log`. The exact match on the
  // log therefore sees the two lines of this round alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(web(""));
    root.write(earlier, "frueher");
    put("a.dat", "a");
    c.plant();
    // The failure has to reach the caller as well as the log, since the caller would otherwise
    // take the night for a success.
    EXPECT_THROW(create_backupfile(), RestoreContentError);
    EXPECT_THAT(repository_names(), ElementsAre("backup_2026_03_20-23_59_00_d.zip"));
    EXPECT_EQ(root.read(earlier), "frueher");
    EXPECT_THAT(backup_log(),
                ElementsAre("FEHLER - Konfigurationsbackup in " + repository() +
                                "/backup_2026_03_30-23_59_07.zip fehlgeschlagen: damvex::RestoreContentError: Backup "
                                "enthaelt keine erwartete Hauptkonfiguration",
                            c.left_out));
  }

  // The program wrote its settings again.
  stdfs::remove(web("damvex_config_json.dat"));
  // The empty `alt/damvex_config.csv` of the last case is still in place. One settings file that
  // the restore takes is enough; the bad copy is left out and does not spoil the night.
  put_settings();
  // Another second gives the archive another name than the failed attempts had.
  set_time("2026-03-30 23:59:20");
  create_backupfile();
  // With an archive made, the retention runs again: 20 March is ten days back, beyond the seven
  // days that daily archives are kept.
  EXPECT_THAT(repository_names(), ElementsAre("backup_2026_03_30-23_59_20_d.zip"));
  EXPECT_THAT(backup_log(), ::testing::Contains("loesche Backup backup_2026_03_20-23_59_00_d.zip, Alter: 10 Tage"));
  // The restore's own staging is the proof that the archive is usable; it throws if it refuses
  // anything.
  _prepare_restore_staging(repository() + "/backup_2026_03_30-23_59_20_d.zip", false, root.path("/var/tmp/pruefung"));
}

TEST_F(Backup, AFileThatCannotBeOpenedLeavesNoArchiveAndTheEarlierOnesAsTheyWere) {
  put_settings();
  put("a.dat", "a");
  put("b.dat", "b");
  stdfs::create_directories(repository());
  const std::string earlier = repository() + "/backup_2026_03_29-23_59_00_d.zip";
  // `repository()` already includes the temporary root, and `root.write` would add it again, so
  // that prefix is cut off. The same cut appears wherever a real path goes back into `root.read`
  // or `root.write`.
  root.write(earlier.substr(root.dir().size()), "earlier");
  // The open fails once, as if the file had vanished between the walk and the write. The count of
  // 1 matters: the second backup in this test reads the same file and has to succeed.
  root.fs().fail_opens_of(web("b.dat"), ENOENT, 1);

  try {
    create_backupfile();
    FAIL() << "the backup went through";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Datei nicht lesbar: " + web("b.dat") + ": No such file or directory");
  }
  EXPECT_THAT(repository_names(), ElementsAre("backup_2026_03_29-23_59_00_d.zip"));
  EXPECT_EQ(root.read(earlier.substr(root.dir().size())), "earlier");
  EXPECT_THAT(backup_log(), ElementsAre("FEHLER - Konfigurationsbackup in " + repository() +
                                        "/backup_2026_03_30-23_59_07.zip fehlgeschlagen: damvex::Error: Datei nicht "
                                        "lesbar: " + web("b.dat") + ": No such file or directory"));
  // The block must be released on the way out through an exception too.
  EXPECT_FALSE(main_watchdog_block.get().ok);

  // A temporary that a power cut left goes with the next backup.
  root.write(repository().substr(root.dir().size()) + "/.partial-4711", "cut");
  set_time("2026-03-30 23:59:09");
  create_backupfile();
  // The exact list has no `.partial-4711`, so the new backup cleared away the leftover of another
  // run.
  EXPECT_THAT(repository_names(),
              ElementsAre("backup_2026_03_29-23_59_00_d.zip", "backup_2026_03_30-23_59_09_d.zip"));
}

TEST_F(Backup, AMemberSwappedAfterTheWalkFailsTheArchive) {
  put("a.dat", "a");
  stdfs::create_directories(repository());
  // Device and inode from this call tell later whether the path still leads to the file that was
  // seen. The test fills the member by hand to stand between the walk and the write.
  struct stat st {};
  ASSERT_EQ(::stat(web("a.dat").c_str(), &st), 0);
  ZipFileMember m{"a.dat", web("a.dat"), st.st_dev, st.st_ino, st.st_mode, st.st_mtime, 1};
  ASSERT_EQ(::unlink(web("a.dat").c_str()), 0);
  // A FIFO is the hard case for a swap: a plain blocking open for reading would wait for a writer,
  // and this test would hang instead of failing.
  ASSERT_EQ(::mkfifo(web("a.dat").c_str(), 0644), 0);
  ZipWriter writer = ZipWriter::create(repository() + "/x.zip");
  writer.add_file(m);
  try {
    // Adding the member does not yet read it. The content is read when the archive is closed, so
    // that is where the swap comes to light and where the error must be caught.
    writer.close();
    FAIL() << "the archive was written";
  } catch (const ZipArchiveError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Datei nicht lesbar: " + web("a.dat") + ": waehrend der Sicherung ersetzt"));
  }
  // A close that fails removes its temporary, so neither `x.zip` nor a partial file stays.
  EXPECT_TRUE(repository_names().empty());
}

TEST_F(Backup, AWalkTakesNoMoreThanARestoreWouldAndNamesItCannotTell) {
  put_settings();
  put("klein.dat", "k");
  put("\xc3\xa4rger.dat", "umlaut");
  // The byte 0xFF occurs in no UTF-8 text, so this name cannot be written into the JSON manifest
  // as it is.
  put("kaputt\xff.dat", "x");
  // A sparse file beyond what one restore takes, which would keep the main loop compressing zeros.
  put("riesig.dat", "");
  // `truncate` only sets the length, so the file of 536,870,913 bytes takes next to no space on
  // the test's disk.
  ASSERT_EQ(::truncate(web("riesig.dat").c_str(), static_cast<off_t>(backup_restore_max_unpacked_bytes) + 1), 0);
  stdfs::create_directories(repository());
  zip_directory(root.path("/var/www/html/"), repository() + "/x.zip");

  const Json inspected = testing::inspect_zip(repository() + "/x.zip");
  EXPECT_THAT(testing::zip_entry_names(inspected),
              ElementsAre("damvex_config_json.dat", "klein.dat", "\xc3\xa4rger.dat", "damvex_backup_manifest.json"));
  // The umlaut's first byte 0xC3 sorts after all ASCII letters, which puts this file third.
  // Without the flag a reader would be free to take the name for another code page.
  EXPECT_NE(inspected["entries"][2]["flag_bits"].get<int>() & 0x800, 0);  // the UTF-8 name flag
  EXPECT_THAT(verbose(), HasSubstr("riesig.dat nicht gesichert: Backup erreicht 536870912 Bytes"));
  // The log line leaves out the byte that is no UTF-8, so `kaputt.dat` here stands for the file
  // with the 0xFF in its name.
  EXPECT_THAT(verbose(), HasSubstr("kaputt.dat nicht gesichert: Name ist kein UTF-8"));
}

// libzip guesses a member name's encoding when it is added as UTF-8 and fails the add for a
// control byte; the one predicate says so for every ASCII byte, in a leaf and in a folder.
TEST_F(Backup, TheRefusedNamePredicateIsLibzipsOwnVerdictForEveryAsciiByte) {
  stdfs::create_directories(repository());
  // The loop covers the whole of ASCII except NUL, letters and the slash included. It compares
  // both ways: a name that the predicate refuses must fail in libzip, and one that it lets through
  // must be added.
  for (int b = 0x01; b <= 0x7F; ++b) {
    const std::string c(1, static_cast<char>(b));
    for (const std::string& name : {"a" + c + "b.dat", "ordner" + c + "/x.dat"}) {
      SCOPED_TRACE(::testing::PrintToString(name));
      bool refused = false;
      // A new writer for each name keeps a refused add from influencing the next verdict.
      ZipWriter writer = ZipWriter::create(repository() + "/probe.zip");
      try {
        writer.add_bytes(name, "x", 0644, 0);
      } catch (const ZipArchiveError& e) {
        refused = true;
        EXPECT_THAT(e.what(), HasSubstr("Invalid argument"));
      }
      EXPECT_EQ(zip_refuses_member_name(name), refused);
    }
  }
  EXPECT_TRUE(zip_refuses_member_name("a\x1f"));
  // Tab, line feed, carriage return and 0x7F pass, so the predicate is not simply a test for
  // control characters; `a\x1f` above is refused.
  EXPECT_FALSE(zip_refuses_member_name("tab\tlf\ncr\r\x7f"));
}

// One file whose name libzip refuses used to fail every night while it stayed: it is left out and
// named, the rest restores, and `-restore -use` leaves it where it is (no archive holds it).
TEST_F(Backup, ANameLibzipRefusesIsLeftOutAndNamedAndTheArchiveRestores) {
  put_settings();
  put("a.dat", "a");
  // The literal is split because a hexadecimal escape takes all hex digits that follow it, and the
  // `b` of the name is one.
  put("a\x01" "b.dat", "steuer");
  put("ordner\x1f/x.dat", "im Ordner");
  // A tab is a control character that libzip accepts, so this file has to be kept. It guards
  // against a rule that is too broad.
  put("tab\tok.dat", "ein Tabulator geht");
  create_backupfile();

  const std::string archive = repository() + "/backup_2026_03_30-23_59_07_d.zip";
  EXPECT_THAT(testing::zip_entry_names(testing::inspect_zip(archive)),
              ElementsAre("a.dat", "damvex_config_json.dat", "tab\tok.dat", "damvex_backup_manifest.json"));
  // The log shows the bytes as `\x01` and `\x1F`, so a file name cannot bring control characters
  // into the log line.
  EXPECT_THAT(backup_log(), ::testing::Contains("Nicht gesichert: a\\x01b.dat (Name mit Steuerzeichen), "
                                                "ordner\\x1F/x.dat (Name mit Steuerzeichen)"));
  // The query that a restore uses must give the same reason as the walk. The second name has its
  // control byte in the folder, so the whole path has to be judged.
  for (const char* name : {"a\x01" "b.dat", "ordner\x1f/x.dat"}) {
    EXPECT_TRUE(name_no_archive_holds(name) == zip_refused_name_reason) << name;
  }
  const RestoreMarker checked = _prepare_restore_staging(archive, false, root.path("/var/tmp/pruefung"));
  EXPECT_EQ(root.read(checked.staging_path.substr(root.dir().size()) + "/files/tab\tok.dat"), "ein Tabulator geht");
}

// A path of `length` characters of `letter`, in folders of 200.
std::string path_of_length(std::size_t length, char letter) {
  std::string path;
  // For a length of 500 the loop adds two folders of 201 characters with their slash, which leaves
  // 98: 94 letters and `.dat`. What remains after the loop is at most 250, so no part of the path
  // passes the usual limit of 255 bytes for one name. The length must be at least 4 for the
  // extension to fit.
  while (length - path.size() > 250) {
    path += std::string(200, letter) + "/";
  }
  return path + std::string(length - path.size() - 4, letter) + ".dat";
}

// A path beyond PATH_MAX cannot even be examined: the walk names it instead of passing over it.
// One within PATH_MAX in the web root may lie beyond it in the restore's deeper folders: it is left
// out and named, while one of the longest length a restore places goes and restores.
TEST_F(Backup, APathBeyondPathMaxIsNamedAsLeftOut) {
  put_settings();
  // Ties the constant to the ids that are really made, so a change of the id's form shows up here.
  EXPECT_EQ(new_restore_id().size(), restore_id_length);
  // One path of exactly the limit and one a single character longer, so the bound is tested on
  // both sides. Different letters keep the two in separate folders.
  const std::string longest = path_of_length(restore_member_name_max(), 'k');
  const std::string too_long = path_of_length(restore_member_name_max() + 1, 'z');
  put(longest, "lang");
  put(too_long, "zu lang");
  // The deep chain is built from directory descriptors with `mkdirat` and `openat`. A call that
  // was given the whole path would itself fail once the path is beyond PATH_MAX.
  int fd = ::open(web("").c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(fd, 0);
  std::size_t length = web("").size();
  // Each step adds 201 characters, so the chain passes PATH_MAX by at least 200 after at most 22
  // folders and the letters do not run past `z`. The topmost folder is the one of `a`, apart from
  // the two paths planted above.
  for (char letter = 'a'; length < PATH_MAX + 200; ++letter) {
    const std::string folder(200, letter);
    ASSERT_EQ(::mkdirat(fd, folder.c_str(), 0755), 0);
    const int next = ::openat(fd, folder.c_str(), O_DIRECTORY | O_RDONLY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    length += folder.size() + 1;
  }
  const int file = ::openat(fd, "tief.dat", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);

  create_backupfile();

  const std::string archive = repository() + "/backup_2026_03_30-23_59_07_d.zip";
  EXPECT_THAT(testing::zip_entry_names(testing::inspect_zip(archive)),
              ElementsAre("damvex_config_json.dat", longest, "damvex_backup_manifest.json"));
  // The two reasons differ: the first is for a path that cannot be examined at all, the second for
  // one that is readable here but would not fit below the restore's folders.
  EXPECT_THAT(verbose(), HasSubstr(" nicht gesichert: Pfad zu lang\n"));
  EXPECT_THAT(verbose(), HasSubstr(" nicht gesichert: Pfad zu lang fuer einen Restore\n"));
  const std::vector<std::string> log = backup_log();
  ASSERT_GE(log.size(), 2U);
  // The chain of `a` comes before the path of `z`. The path of `k`, exactly at the limit, is not
  // named, which agrees with its place in the archive.
  EXPECT_THAT(log[1], ::testing::AllOf(::testing::StartsWith("Nicht gesichert: aaaa"), HasSubstr("(Pfad zu lang), zzzz"),
                                       ::testing::EndsWith("(Pfad zu lang fuer einen Restore)")));
  // No staging folder is given here, unlike in the other tests. The depth of the default place is
  // what the limit is about, and a shorter one would prove nothing.
  const RestoreMarker checked = _prepare_restore_staging(archive, false);
  EXPECT_EQ(root.read(checked.staging_path.substr(root.dir().size()) + "/files/" + longest), "lang");
}

// JSON escapes a quote, so names of quotes deep down make a manifest longer than the 4 MiB a
// restore reads, within the walk's caps. The longest entries are left out until it fits, no more.
TEST_F(Backup, TheManifestFitsWhatARestoreReadsByLeavingOutTheLongestEntries) {
  put_settings();
  std::string folder;
  // Thirteen folders of 250 quotes are 3,250 characters that JSON writes as 6,500. With the file
  // names each manifest entry comes to more than 6,700 bytes, so 700 of them exceed 4,194,304.
  for (int level = 0; level < 13; ++level) {
    folder += std::string(250, '"') + "/";
  }
  for (int i = 0; i < 700; ++i) {
    // The number of quotes runs from 100 to 199 so that the entries differ in length and there is
    // a longest one to drop. The running number keeps the names apart.
    put(folder + std::string(static_cast<std::size_t>(100 + i % 100), '"') + std::to_string(i) + ".dat", "x");
  }
  stdfs::create_directories(repository());
  const std::vector<BackupLeftOut> left_out = zip_directory(root.path("/var/www/html/"), repository() + "/x.zip");

  const ZipReader reader(repository() + "/x.zip");
  const std::optional<ZipEntry> manifest_entry = reader.find(backup_manifest_name);
  ASSERT_TRUE(manifest_entry);
  EXPECT_LE(manifest_entry->size, backup_manifest_max_bytes);
  const BackupManifest manifest = read_backup_manifest(reader.read_text(*manifest_entry, backup_manifest_max_bytes));
  // As a manifest entry writes its path.
  const auto entry_length = [](const std::string& path) { return Json(path).dump().size(); };
  // Starts at the largest value, so the first file left out sets it; the check below that the list
  // is not empty keeps the start value from being used.
  std::size_t shortest_out = SIZE_MAX;
  for (const BackupLeftOut& l : left_out) {
    EXPECT_EQ(l.reason, "Manifest erreicht 4194304 Bytes") << l.name;
    shortest_out = std::min(shortest_out, entry_length(l.name));
  }
  ASSERT_FALSE(left_out.empty());
  std::size_t longest_kept = 0;
  for (const BackupManifestFile& f : manifest.files) {
    // The settings file is set apart because it belongs in the archive whatever its length.
    if (f.path != "damvex_config_json.dat") {
      longest_kept = std::max(longest_kept, entry_length(f.path));
    }
  }
  // Equality is allowed: many files share a length, and a limit may fall between two equal ones.
  EXPECT_LE(longest_kept, shortest_out);
  // The 700 planted files and the settings file must all be accounted for, either in the manifest
  // or among those left out. A file that vanished without a word would break the sum.
  EXPECT_EQ(manifest.files.size() + left_out.size(), 701U);
  // No more left out than needed: one more entry of the shortest left out would not fit.
  EXPECT_GT(manifest_entry->size + shortest_out, backup_manifest_max_bytes);
  const RestoreMarker checked =
      _prepare_restore_staging(repository() + "/x.zip", false, root.path("/var/tmp/pruefung"));
  EXPECT_FALSE(checked.legacy_without_manifest);
}

// One member the restore refuses would make every later archive useless; the walk keeps them out.
TEST_F(Backup, TheWalkLeavesOutWhatTheRestoreRefusesSoThatEveryArchiveRestores) {
  put("damvex_config_json.dat", R"({"config": {}})");
  // The folder differs from the reserved `backup` in case alone and is kept out as a whole.
  // `BACKUP.dat` on the next line is a file with another name, so the rule does not touch it.
  put("Backup/notiz.json", "{}");
  put("BACKUP.dat", "a file, no folder");
  // Upper case sorts first, so `Notiz.dat` is taken and `notiz.dat` is the one left out. Neither
  // is a file of the program, so nothing but the order decides.
  put("Notiz.dat", "gross");
  put("notiz.dat", "klein");
  // A colon after the first character looks like a drive letter, which `_safe_restore_member_name`
  // refuses. A backslash would be turned into a slash, so `a\b.dat` would come back under another
  // path.
  put("1:2.csv", "x");
  put("a\\b.dat", "backslash");
  // The comparison covers the whole path: `Sub/a.dat` and `sub/A.DAT` collide. The folder `sub` as
  // such does not, so `sub/backup/tief.dat` is still archived.
  put("Sub/a.dat", "1");
  put("sub/A.DAT", "2");
  put("sub/backup/tief.dat", "a deeper backup folder is data");
  create_backupfile();

  const std::string archive = repository() + "/backup_2026_03_30-23_59_07_d.zip";
  EXPECT_THAT(testing::zip_entry_names(testing::inspect_zip(archive)),
              ElementsAre("BACKUP.dat", "Notiz.dat", "damvex_config_json.dat", "Sub/a.dat", "sub/backup/tief.dat",
                          "damvex_backup_manifest.json"));
  const std::string v = verbose();
  for (const char* line : {"Backup nicht gesichert: Ordnername ist einem Restore vorbehalten",
                           "1:2.csv nicht gesichert: Name, den ein Restore ablehnt",
                           "a\\b.dat nicht gesichert: Name, den ein Restore ablehnt",
                           "notiz.dat nicht gesichert: gleicher Name wie eine fruehere Datei",
                           "sub/A.DAT nicht gesichert: gleicher Name wie eine fruehere Datei"}) {
    EXPECT_THAT(v, HasSubstr(line));
  }
  // The leading blank tells the lower-case folder from `Backup`, whose line is expected above.
  EXPECT_THAT(v, Not(HasSubstr(" backup nicht gesichert"))) << "the repository's own folder is no news";
  // The owner learns it without the verbose log, once per backup.
  EXPECT_THAT(backup_log(),
              ::testing::Contains("Nicht gesichert: 1:2.csv (Name, den ein Restore ablehnt), Backup/ (Ordnername ist "
                                  "einem Restore vorbehalten), a\\b.dat (Name, den ein Restore ablehnt), notiz.dat "
                                  "(gleicher Name wie eine fruehere Datei bis auf Gross- und Kleinschreibung), "
                                  "sub/A.DAT (gleicher Name wie eine fruehere Datei bis auf Gross- und "
                                  "Kleinschreibung)"));
  const RestoreMarker checked = _prepare_restore_staging(archive, false, root.path("/var/tmp/pruefung"));
  EXPECT_FALSE(checked.legacy_without_manifest);
}

// Of two names equal under case folding an archive holds one; a name planted before the program's
// own in the walk (upper case sorts first) must not push the settings file or the tank's files out.
TEST_F(Backup, ANamePlantedInAnotherLetterCaseNeverPushesOutTheProgramsFile) {
  put_settings();
  put("DAMVEX_CONFIG_JSON.DAT", R"({"config": {"gepflanzt": 1}})");
  put("Aktualwerte.dat", "gepflanzt");
  put("aktualwerte.dat", "vom Programm");
  put("DAMVEX_FUELLSTAND/damvex_fuellstand_status.json", "{}");
  put("damvex_fuellstand/damvex_fuellstand_status.json", "{}");
  stdfs::create_directories(repository());
  const std::vector<BackupLeftOut> left_out = zip_directory(web(""), repository() + "/x.zip");

  // In byte order the planted upper-case names come first, so a rule of first come, first served
  // would keep those. The expected names show that the program's own spelling wins over the order
  // of the walk.
  EXPECT_THAT(testing::zip_entry_names(testing::inspect_zip(repository() + "/x.zip")),
              ElementsAre("aktualwerte.dat", "damvex_config_json.dat", "damvex_fuellstand/damvex_fuellstand_status.json",
                          "damvex_backup_manifest.json"));
  std::vector<std::string> named;
  // Each loser is named with the collision as its reason, so the owner can see that a second file
  // of that name exists.
  for (const BackupLeftOut& l : left_out) {
    EXPECT_EQ(l.reason, case_collision_reason);
    named.push_back(l.name);
  }
  EXPECT_THAT(named, ElementsAre("Aktualwerte.dat", "DAMVEX_CONFIG_JSON.DAT",
                                 "DAMVEX_FUELLSTAND/damvex_fuellstand_status.json"));
  // The settings files rank highest, other files of the program next, the rest last. The rank
  // depends on the exact place and form: a settings name in a subfolder is `other`, and so is a
  // measurement file whose date holds an `x`.
  EXPECT_EQ(backup_precedence("damvex_config_json.bak"), BackupPrecedence::settings);
  EXPECT_EQ(backup_precedence("sub/damvex_config_json.dat"), BackupPrecedence::other);
  EXPECT_EQ(backup_precedence("messdaten_2026.03.30.csv"), BackupPrecedence::program);
  EXPECT_EQ(backup_precedence("messdaten_2026.03.3x.csv"), BackupPrecedence::other);
}

// What anyone who can write the web root leaves there must not make the night's archive one that
// no restore takes: a file of zeros whose deflate the ratio rule would refuse is stored as it is,
// and a copy of the settings that the settings check refuses is left out and named.
TEST_F(Backup, AnArchiveLoggedAsMadeIsOneTheRestoreTakes) {
  const std::string settings_file = R"({"config": {"config_variable_001": {"Wert": "45"}}})";
  const std::string zeros(2U << 20, '\0');
  std::string garbage(2U << 20, '\0');
  // A fixed seed gives the same bytes in each run. Taking the top byte of every step gives data
  // that does not compress well, in contrast to the zeros beside it.
  std::uint32_t seed = 4711;
  for (char& c : garbage) {
    seed = seed * 1103515245U + 12345U;
    c = static_cast<char>(seed >> 24);
  }
  const struct {
    const char* label;
    std::string bak;
    std::string reason;
  } cases[] = {
      {"garbage", garbage, "Einstellungsdatei groesser als 1048576 Bytes: damvex_config_json.bak"},
      {"short garbage", garbage.substr(0, 4000), "Konfigurationsstruktur ungueltig: damvex_config_json.bak"},
      {"empty", "", "Konfigurationsstruktur ungueltig: damvex_config_json.bak"},
      {"deep", std::string(60000, '[') + std::string(60000, ']'), "Konfigurationsstruktur ungueltig: damvex_config_json.bak"},
      {"no settings layout", R"({"andere": 1})", "Konfigurationsstruktur ungueltig: damvex_config_json.bak"},
  };
  // Starting at 10 keeps the second at two digits, so the time string stays well formed.
  int second = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the last round's archive and log, so that exactly one archive and a log beginning
    // with this round's lines can be expected.
    stdfs::remove_all(web("backup"));
    stdfs::remove(web("backup.log"));
    set_time("2026-03-30 23:59:" + std::to_string(second++));
    put("damvex_config_json.dat", settings_file);
    put("damvex_config_json.bak", c.bak);
    put("nullen.dat", zeros);
    create_backupfile();

    const std::vector<std::string> names = repository_names();
    ASSERT_EQ(names.size(), 1U);
    const std::string archive = repository() + "/" + names[0];
    const Json inspected = testing::inspect_zip(archive);
    EXPECT_THAT(testing::zip_entry_names(inspected),
                ElementsAre("damvex_config_json.dat", "nullen.dat", "damvex_backup_manifest.json"));
    // Method 0 means stored. Two MiB of zeros deflate at a ratio of around a thousand to one,
    // which a check against zip bombs takes for an attack on its memory, so the file goes in
    // without compression.
    EXPECT_EQ(inspected["entries"][1]["compress_type"], 0) << "stored";
    const std::vector<std::string> log = backup_log();
    ASSERT_GE(log.size(), 2U);
    // The success line comes first and the list of files left out follows it; the bad copy does
    // not turn the night into a failure.
    EXPECT_THAT(log[0], ::testing::EndsWith(" angelegt"));
    EXPECT_EQ(log[1], "Nicht gesichert: damvex_config_json.bak (Restore lehnt ab: " + c.reason + ")");

    const RestoreMarker checked = _prepare_restore_staging(archive, false, root.path("/var/tmp/pruefung"));
    // The staged file is compared byte for byte, so storing it without compression has not cut or
    // changed it.
    EXPECT_EQ(root.read(checked.staging_path.substr(root.dir().size()) + "/files/nullen.dat"), zeros);
    stdfs::remove_all(root.path("/var/tmp/pruefung"));
  }
}

// The settings file itself is what a restore needs: an archive whose copy of it the restore would
// refuse is no backup, and the night says so instead of logging it as made.
TEST_F(Backup, ASettingsFileThatARestoreRefusesFailsTheNight) {
  // The same damage that merely leaves out the `.bak` copy in the test above is fatal in
  // `damvex_config_json.dat`.
  put("damvex_config_json.dat", "kein json");
  put("a.dat", "a");
  try {
    create_backupfile();
    FAIL() << "the backup went through";
  } catch (const RestoreContentError& e) {
    EXPECT_STREQ(e.what(), "Konfigurationsstruktur ungueltig: damvex_config_json.dat");
  }
  EXPECT_TRUE(repository_names().empty());
  EXPECT_THAT(backup_log(), ElementsAre("FEHLER - Konfigurationsbackup in " + repository() +
                                        "/backup_2026_03_30-23_59_07.zip fehlgeschlagen: damvex::RestoreContentError: "
                                        "Konfigurationsstruktur ungueltig: damvex_config_json.dat"));
}

// The archive fills the card as libzip writes it, and its removal frees the space again, as on a
// real card: the night fails with its FEHLER line and leaves no partial archive and the earlier
// archive as it was; the next night makes its archive.
TEST_F(Backup, ACardThatFillsUpUnderTheArchiveFailsTheNightAndNotTheNext) {
  put("damvex_config_json.dat", R"({"config": {}})");
  put("a.dat", std::string(100000, 'a'));
  const std::string earlier = "/var/www/html/backup/repository/backup_2026_03_29-23_59_00_d.zip";
  root.write(earlier, "frueher");
  // The card fills up once. Without this flag the second night's temporary would trigger it again
  // and that backup would fail too.
  bool filled = false;
  // The empty temporary is handed to the web server's group before libzip writes into it.
  root.fs().on_owner_change([&](const FakeFileSystem::OwnerChange& change) {
    if (change.path.find("/.partial-") != std::string::npos && !filled) {
      root.fs().set_no_space(true);
      filled = true;
    }
  });
  // Watches for the `rm` of the temporary and gives the space back at that moment. Returning
  // nothing means that the hook supplies no reply of its own; it merely looks on.
  root.fake().processes.on_call([&](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    const std::vector<std::string> args = call.args();
    if (!args.empty() && args.back().find("/.partial-") != std::string::npos && call.program() == "rm") {
      root.fs().set_no_space(false);
    }
    return std::nullopt;
  });
  EXPECT_THROW(create_backupfile(), ZipArchiveError);
  // The space is free again only if the failed backup really removed its temporary by that
  // command.
  EXPECT_FALSE(root.fs().no_space());
  EXPECT_THAT(repository_names(), ElementsAre("backup_2026_03_29-23_59_00_d.zip"));
  EXPECT_EQ(root.read(earlier), "frueher");
  const std::vector<std::string> log = backup_log();
  // A single line: the failure is logged, with no success line and no list of files after it.
  ASSERT_EQ(log.size(), 1U);
  EXPECT_THAT(log[0], ::testing::StartsWith("FEHLER - Konfigurationsbackup in " + repository() +
                                            "/backup_2026_03_30-23_59_07.zip fehlgeschlagen: damvex::ZipArchiveError: "));
  EXPECT_THAT(log[0], HasSubstr("No space left on device"));

  set_time("2026-03-31 23:59:07");
  create_backupfile();
  // 31 March is the last day of the month, so this archive is classed `_m`. It also shows that
  // nothing of the first night blocks the next.
  EXPECT_THAT(repository_names(), ElementsAre("backup_2026_03_29-23_59_00_d.zip", "backup_2026_03_31-23_59_07_m.zip"));
  EXPECT_EQ(root.read(earlier), "frueher");
}

TEST_F(Backup, ABackupInTheSameSecondWaitsForTheNextSecondAndReplacesNothing) {
  put_settings();
  put("a.dat", "a");
  for (int i = 0; i < 3; ++i) {
    // The test does not move the clock between the three calls, so the backup itself has to find a
    // free second.
    create_backupfile();
  }
  const std::vector<std::string> names = repository_names();
  ASSERT_EQ(names.size(), 3U);
  EXPECT_EQ(names[0], "backup_2026_03_30-23_59_07_d.zip");
  // Only the first name is fixed. The later ones depend on how long each backup waited, so the
  // test asks for three different names and not for particular ones.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 3U);
  std::vector<std::string> made;
  for (const std::string& line : backup_log()) {
    if (line.ends_with(" angelegt")) {
      made.push_back(line);
    }
  }
  // Three success lines for three archives show that none of the calls gave up quietly.
  EXPECT_EQ(made.size(), 3U);
}

TEST_F(Backup, ArchivesAreForRootAndTheWebGroupFromTheirFirstByte) {
  put("damvex_config_json.dat", R"({"config": {"wlan_psk": "geheim"}})");
  std::vector<mode_t> modes_at_rename;
  // Looks at the temporary just before each rename, because the mode of the finished archive would
  // not show whether it had been open to others for a while. The mask drops the file type and
  // keeps the permission bits.
  root.fs().on_rename([&](const std::string& from, const std::string&) {
    struct stat st {};
    if (from.find("/.partial-") != std::string::npos && ::lstat(from.c_str(), &st) == 0) {
      modes_at_rename.push_back(st.st_mode & 07777);
    }
  });
  create_backupfile();
  // Removes the hook, which holds references to local variables of this test.
  root.fs().on_rename(nullptr);
  // The writes of the members and of the manifest, each renamed over the temporary, then its rename
  // into place.
  EXPECT_THAT(modes_at_rename, ElementsAre(0640U, 0640U, 0640U));
  const std::string archive = repository() + "/backup_2026_03_30-23_59_07_d.zip";
  EXPECT_EQ(stdfs::status(archive).permissions(), static_cast<stdfs::perms>(0640));
  EXPECT_EQ(stdfs::status(repository()).permissions(), static_cast<stdfs::perms>(0750));
  // The temporaries end in a changing part, so nine characters are kept: `.partial-` for them and
  // `repositor` for the repository. The set thereby becomes a fixed pair that can be compared.
  std::set<std::string> handed;
  for (const auto& c : root.owner_changes()) {
    if (c.owner == ":www-data") {
      handed.insert(stdfs::path(c.path).filename().string().substr(0, 9));
    }
  }
  EXPECT_EQ(handed, (std::set<std::string>{".partial-", "repositor"}));
}

TEST_F(Backup, WhatStandsInPlaceOfTheRepositoryIsMovedAsideAndTheBackupGoesOn) {
  put_settings();
  put("a.dat", "a");
  stdfs::create_directories(web("backup"));
  // A FIFO stands where the repository folder belongs; it has to survive under another name, since
  // it could be something that the owner still wants.
  ASSERT_EQ(::mkfifo(repository().c_str(), 0644), 0);
  create_backupfile();
  EXPECT_THAT(repository_names(), ElementsAre("backup_2026_03_30-23_59_07_d.zip"));
  bool kept = false;
  for (const auto& e : stdfs::directory_iterator(web("backup"))) {
    // The status is taken without following links, so the entry itself must be the FIFO.
    kept = kept || (e.path().filename().string().starts_with("repository_corrupt_") && stdfs::is_fifo(e.symlink_status()));
  }
  EXPECT_TRUE(kept);
  EXPECT_THAT(root.read("/var/www/html/bootlog.log"), HasSubstr("war kein Verzeichnis (FIFO), beiseitegelegt"));

  // A link to a folder elsewhere is moved aside as the link; what it leads to stays as it was.
  stdfs::create_directories(root.path("/home/pi/anderswo"));
  stdfs::remove_all(web("backup"));
  stdfs::create_directory_symlink(root.path("/home/pi/anderswo"), web("backup"));
  set_time("2026-03-30 23:59:20");
  create_backupfile();
  EXPECT_THAT(repository_names(), ElementsAre("backup_2026_03_30-23_59_20_d.zip"));
  // The folder that replaced the link is a real one, and the link's target stayed empty. No
  // archive was written outside the web root.
  EXPECT_FALSE(stdfs::is_symlink(web("backup")));
  EXPECT_TRUE(stdfs::is_empty(root.path("/home/pi/anderswo")));
}

TEST_F(Backup, TheStartGivesEarlierArchivesAndRestoreSetsTheirModesAndMovesAPlantedFolderAside) {
  // The planted modes are wider than wanted, 0644 for files and 0755 for folders, as an archive
  // from an earlier run might have them.
  root.write("/var/www/html/backup/repository/backup_2026_03_29-23_59_00_d.zip", "alt");
  ::chmod(root.path("/var/www/html/backup/repository/backup_2026_03_29-23_59_00_d.zip").c_str(), 0644);
  ::chmod(repository().c_str(), 0755);
  root.write("/home/pi/files_to_restore_rollback/20260329-1/files/damvex_config_json.dat", "{}");
  ::chmod(root.path("/home/pi/files_to_restore_rollback/20260329-1/files/damvex_config_json.dat").c_str(), 0644);
  root.write("/var/www/html/backup/upload", "kein Ordner");
  prepare_backup_places();
  EXPECT_EQ(stdfs::status(repository() + "/backup_2026_03_29-23_59_00_d.zip").permissions(),
            static_cast<stdfs::perms>(0640));
  EXPECT_EQ(stdfs::status(repository()).permissions(), static_cast<stdfs::perms>(0750));
  // Folders keep the execute bit for the group, or the group could not enter them; the files in
  // them get 0640. The whole tree below the rollback folder is covered, not its top alone.
  for (const char* folder : {"/home/pi/files_to_restore_rollback", "/home/pi/files_to_restore_rollback/20260329-1",
                             "/home/pi/files_to_restore_rollback/20260329-1/files"}) {
    EXPECT_EQ(stdfs::status(root.path(folder)).permissions(), static_cast<stdfs::perms>(0750)) << folder;
  }
  EXPECT_EQ(
      stdfs::status(root.path("/home/pi/files_to_restore_rollback/20260329-1/files/damvex_config_json.dat")).permissions(),
      static_cast<stdfs::perms>(0640));
  // The status is read without following links, so a link to some folder would not pass for the
  // upload folder.
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(verzeichnis_backup_upload())));
  EXPECT_THAT(root.read("/var/www/html/bootlog.log"),
              HasSubstr("Backup-Upload-Ordner " + verzeichnis_backup_upload() +
                        " war kein Verzeichnis (Datei), beiseitegelegt als upload_corrupt_"));

  // Where even that fails, the start goes on without the folder.
  stdfs::remove_all(web("backup"));
  root.write("/var/www/html/backup", "kein Ordner");
  // The target name holds the fixture's time, 23:59:07 on 30 March 2026. If a test line before
  // this one moved the clock, the failure would no longer hit the rename.
  root.fs().fail_rename_to(web("backup_corrupt_20260330_235907"), EACCES);
  prepare_backup_places();
  EXPECT_THAT(root.read("/var/www/html/bootlog.log"),
              HasSubstr("Backup-Ordner " + verzeichnis_backup() +
                        " ist kein Verzeichnis (Datei) und nicht beiseitezulegen; es bleibt bis zum Neustart ungenutzt"));
  // The start tolerates the missing folder, but a backup must fail loudly, since it has nowhere to
  // put an archive.
  EXPECT_THROW(create_backupfile(), Error);
  // The file that is in the way is still there with its content; it is not deleted to make room.
  EXPECT_EQ(root.read("/var/www/html/backup"), "kein Ordner");
  EXPECT_THAT(backup_log(), ElementsAre("FEHLER - Konfigurationsbackup nicht angelegt: kein nutzbares Verzeichnis " +
                                        repository()));
}

TEST_F(Backup, AMemberIsReadNoFurtherThanTheWalkSawIt) {
  put("log.dat", "abcdef");
  stdfs::create_directories(repository());
  struct stat st {};
  ASSERT_EQ(::stat(web("log.dat").c_str(), &st), 0);
  ZipWriter writer = ZipWriter::create(repository() + "/x.zip");
  // The last value is the size that the walk saw. It is set to 2 for a file of 6 bytes, which
  // plays a file that has grown since.
  writer.add_file({"log.dat", web("log.dat"), st.st_dev, st.st_ino, st.st_mode, st.st_mtime, 2});
  writer.close();
  const ZipReader reader(repository() + "/x.zip");
  ASSERT_EQ(reader.entries().size(), 1U);
  EXPECT_EQ(reader.read_text(reader.entries()[0], 100), "ab");
  // The mode recorded for the member goes into the upper half of the attributes, file type
  // included.
  EXPECT_EQ(reader.entries()[0].external_attributes >> 16, st.st_mode);
  // The limit is a refusal and not a cut: an entry of two bytes with a limit of one throws instead
  // of giving its first byte.
  EXPECT_THROW(reader.read_text(reader.entries()[0], 1), ZipArchiveError);
}

// ---- the caps

// What one archive holds, read back by the program's reader: the members without the manifest,
// their bytes and the manifest.
struct HeldArchive {
  std::vector<std::string> members;
  std::uint64_t bytes = 0;
  BackupManifest manifest;
  std::uint64_t manifest_size = 0;
};

// Splits the entries into the manifest and the rest, so that the counts and sums can be set
// against caps that concern the files alone. An archive without a manifest leaves its size at 0.
HeldArchive held_archive(const std::string& archive) {
  HeldArchive held;
  const ZipReader reader(archive);
  for (const ZipEntry& e : reader.entries()) {
    if (e.name == backup_manifest_name) {
      held.manifest_size = e.size;
      held.manifest = read_backup_manifest(reader.read_text(e, backup_manifest_max_bytes));
    } else {
      held.members.push_back(e.name);
      held.bytes += e.size;
    }
  }
  return held;
}

// Each file a cap left out is named for a cap the archive reached: it holds 5000 files, the file
// would take its bytes past 512 MiB, or its manifest entry the manifest past 4 MiB.
void expect_caps_named_truly(const HeldArchive& held, const std::vector<BackupLeftOut>& left_out,
                             const std::string& web_root) {
  // Tests the truth of each reason, not whether the choice was the best one. Reasons other than
  // the three caps pass through unjudged.
  for (const BackupLeftOut& l : left_out) {
    SCOPED_TRACE(l.name.substr(0, 60) + " (" + l.reason + ")");
    struct stat st {};
    if (l.reason == "Backup hat bereits 5000 Dateien") {
      // The count does not include the manifest, so the archive may have 5,001 entries when this
      // cap is reached.
      EXPECT_EQ(held.members.size(), backup_restore_max_files);
    } else if (l.reason == "Backup erreicht 536870912 Bytes") {
      ASSERT_EQ(::stat((web_root + l.name).c_str(), &st), 0);
      // Uses the bytes that ended up in the archive. If the file would still fit beside them, the
      // reason given for it is untrue.
      EXPECT_GT(held.bytes + static_cast<std::uint64_t>(st.st_size), backup_restore_max_unpacked_bytes);
    } else if (l.reason == "Manifest erreicht 4194304 Bytes") {
      ASSERT_EQ(::stat((web_root + l.name).c_str(), &st), 0);
      // What its entry adds to a manifest that has one already.
      BackupManifest one;
      // The difference between a manifest of two files and one of one file is what a further entry
      // costs, separator included. A lone entry would have no separator and come out too short.
      one.files.push_back({"a.dat", 1, std::string(64, '0')});
      BackupManifest two = one;
      two.files.push_back({l.name, static_cast<std::uint64_t>(st.st_size), std::string(64, '0')});
      EXPECT_GT(held.manifest_size + backup_manifest_text(two).size() - backup_manifest_text(one).size(),
                backup_manifest_max_bytes);
    }
  }
}

std::size_t named_for(const std::vector<BackupLeftOut>& left_out, std::string_view reason) {
  return static_cast<std::size_t>(
      std::count_if(left_out.begin(), left_out.end(), [&](const BackupLeftOut& l) { return l.reason == reason; }));
}

// The program's own files, and a settings file larger than what 536,869,000 bytes leave of a
// restore's 512 MiB.
const std::vector<std::string>& program_files() {
  // A static list, so the reference that is returned stays valid. The loop that plants these files
  // recognises the settings by their name and gives them a valid content.
  static const std::vector<std::string> files = {"damvex_config_json.dat",
                                                 "damvex_config_json.bak",
                                                 "aktualwerte.dat",
                                                 "messdaten_2026.03.30.csv",
                                                 "taupunktalarm_absenkung.dat",
                                                 "damvex_fuellstand/damvex_fuellstand_status.json"};
  return files;
}

// A web root beyond each of the restore's caps, and beyond all three at once, filled as the web
// server's user could: the settings file and its copy and the program's other files are always
// held, even where they come last in the walk or behind a folder of 5,000 files; every other file
// left out is named for a cap the archive reached, and none is left out that would still fit.
TEST_F(Backup, TheCapsNeverTakeTheProgramsFilesAndNameEachFileForACapTheArchiveReached) {
  // 536,870,912 less 536,869,000 leaves 1,912 bytes. Each settings file is over 3,000 bytes long,
  // so it fits only if the large file gives way to it.
  const std::string settings_text = R"({"config": {"notiz": ")" + std::string(3000, 'x') + "\"}}";
  // The pattern comes in as a variable, so `fmt::runtime` is needed to have it checked when it is
  // used and not at compile time.
  const auto many = [&](const std::string& pattern, int n) {
    for (int i = 0; i < n; ++i) {
      put(fmt::format(fmt::runtime(pattern), i), "x");
    }
  };
  const auto sparse = [&](const std::string& name, std::uint64_t size) {
    put(name, "");
    ASSERT_EQ(::truncate(web(name).c_str(), static_cast<off_t>(size)), 0);
  };
  // Long paths of quotes, which JSON writes twice as long: manifest entries of some 1,930 bytes, of
  // which 2,400 exceed what a restore reads.
  const std::string quotes = std::string(250, '"') + "/" + std::string(250, '"') + "/" + std::string(250, '"') + "/";
  // With six program files under a cap of 5,000, places remain for 4,994 others. Of the files
  // numbered from 0 the last one held is therefore `a4993.dat`, which the first case names.
  const struct {
    const char* label;
    std::function<void()> plant;
    std::size_t held;       // 0: not counted
    std::vector<std::string> reasons;  // named at least once
    std::vector<std::string> also_held;
  } cases[] = {
      {"5000 files before the program's", [&] { many("a{:04d}.dat", 5000); }, 5000, {"Backup hat bereits 5000 Dateien"},
       {"a0000.dat", "a4993.dat"}},
      {"a folder of 5000 beside the top-level files", [&] { put("notiz.dat", "n"); many("archiv/{:04d}.dat", 5000); },
       5000, {"Backup hat bereits 5000 Dateien"}, {"notiz.dat", "archiv/0000.dat"}},
      {"536,869,000 bytes before the program's", [&] { sparse("a.dat", 536869000); put("b.dat", "b"); }, 0,
       {"Backup erreicht 536870912 Bytes"}, {"b.dat"}},
      {"long names before short ones",
       [&] {
         // These long entries lie in a folder that comes before `z` in the walk. The short names
         // must be held all the same, so the manifest's cap has to drop the long entries and not
         // simply the last ones.
         many(quotes + std::string(150, '"') + "{:04d}.dat", 2400);
         many("z/s{:03d}.dat", 100);
       },
       0, {"Manifest erreicht 4194304 Bytes"}, {"z/s000.dat", "z/s099.dat"}},
      {"all three at once",
       [&] {
         // Three pressures at once: large manifest entries, one file that takes nearly all the
         // bytes, and more small files than places. The large file is left out for its bytes, and
         // the count is still filled up to 5,000.
         many(quotes + std::string(150, '"') + "{:04d}.dat", 1500);
         sparse("gross.dat", 536869000);
         many("s{:04d}.dat", 5100);
       },
       5000, {"Backup erreicht 536870912 Bytes", "Backup hat bereits 5000 Dateien"}, {"s0000.dat"}},
  };
  int second = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Takes the repository away along with the planted files, so `x.zip` starts afresh in each
    // round.
    stdfs::remove_all(web(""));
    set_time("2026-03-30 23:59:" + std::to_string(second++));
    for (const std::string& f : program_files()) {
      put(f, f.starts_with("damvex_config_json") ? settings_text : "eigene Datei");
    }
    c.plant();
    stdfs::create_directories(repository());
    const std::string archive = repository() + "/x.zip";
    const std::vector<BackupLeftOut> left_out = zip_directory(web(""), archive);

    const HeldArchive held = held_archive(archive);
    // The program's files have to be there in each case, whatever else was planted and wherever it
    // stands in the walk.
    for (const std::string& f : program_files()) {
      EXPECT_THAT(held.members, ::testing::Contains(f));
    }
    for (const std::string& f : c.also_held) {
      EXPECT_THAT(held.members, ::testing::Contains(f));
    }
    // A count below the cap would mean that files were dropped although there were places left.
    // Where the number depends on sizes, the case gives 0 and this check is passed over.
    if (c.held != 0) {
      EXPECT_EQ(held.members.size(), c.held);
    }
    for (const std::string& reason : c.reasons) {
      EXPECT_GT(named_for(left_out, reason), 0U) << reason;
    }
    expect_caps_named_truly(held, left_out, web(""));
    // Staging the result shows that the caps used here are no looser than those of the restore.
    const RestoreMarker checked = _prepare_restore_staging(archive, false, root.path("/var/tmp/pruefung"));
    EXPECT_FALSE(checked.legacy_without_manifest);
    stdfs::remove_all(root.path("/var/tmp/pruefung"));
  }
}

// Where the program's own files alone break a cap, an archive without some of them would restore
// its state in part: the night fails, names them first, and leaves the earlier archive as it was.
TEST_F(Backup, ANightWhoseProgramFilesAloneBreakACapFailsAndNamesThem) {
  const std::string quotes = std::string(250, '"') + "/" + std::string(250, '"') + "/" + std::string(250, '"') + "/";
  const struct {
    const char* label;
    std::function<void()> plant;
    std::string reason;
    std::string first_named;
  } cases[] = {
      {"count",
       [&] {
         for (int i = 0; i < 5000; ++i) {
           // With the settings file this makes 5,001 files of the program, one more than allowed.
           // `roh_4999.jsonl` is the last in order and so the one that is named.
           put(fmt::format("damvex_fuellstand/roh_{:04d}.jsonl", i), "{}\n");
         }
       },
       "Backup hat bereits 5000 Dateien", "damvex_fuellstand/roh_4999.jsonl"},
      {"bytes",
       [&] {
         put("aktualwerte.dat", "");
         // This file alone is exactly as large as the cap. The 14 bytes of the settings file take
         // the sum beyond it.
         ASSERT_EQ(::truncate(web("aktualwerte.dat").c_str(), static_cast<off_t>(backup_restore_max_unpacked_bytes)), 0);
       },
       "Backup erreicht 536870912 Bytes", "aktualwerte.dat"},
      {"manifest",
       [&] {
         for (int i = 0; i < 2400; ++i) {
           // The path lies in the program's own folder, so the entries count as the program's
           // files and may not be dropped for others. Only the first ten quotes are compared with
           // the log below.
           put(fmt::format(fmt::runtime("damvex_fuellstand/" + quotes + std::string(150, '"') + "{:04d}.json"), i), "{}");
         }
       },
       "Manifest erreicht 4194304 Bytes", "damvex_fuellstand/" + std::string(10, '"')},
  };
  const std::string earlier = "/var/www/html/backup/repository/backup_2026_03_29-23_59_00_d.zip";
  int second = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(web(""));
    // The counter goes up at the end of the round and not here, because the expected log line
    // still needs this second.
    set_time("2026-03-30 23:59:" + std::to_string(second));
    put_settings();
    put("andere.dat", "nicht vom Programm");
    c.plant();
    // Written after the web root was emptied, so each round has an earlier archive that the
    // failure could harm.
    root.write(earlier, "frueher");
    try {
      create_backupfile();
      // Unlike `FAIL()`, this does not leave the function, so the rest of the checks and the other
      // cases still run.
      ADD_FAILURE() << "the night made an archive";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Die eigenen Dateien des Programms passen nicht in ein Backup: " + c.reason);
    }
    EXPECT_THAT(repository_names(), ElementsAre("backup_2026_03_29-23_59_00_d.zip"));
    EXPECT_EQ(root.read(earlier), "frueher");
    const std::vector<std::string> log = backup_log();
    // The order is part of the promise: the failure first, then the list of the files that did not
    // fit.
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[0], "FEHLER - Konfigurationsbackup in " + repository() + "/backup_2026_03_30-23_59_" +
                          std::to_string(second) +
                          ".zip fehlgeschlagen: damvex::Error: Die eigenen Dateien des Programms passen nicht in ein "
                          "Backup: " + c.reason);
    EXPECT_THAT(log[1], ::testing::StartsWith("Nicht gesichert: " + c.first_named));
    EXPECT_THAT(log[1], HasSubstr("(" + c.reason + ")"));
    ++second;
  }
}

// A file that grows between the walk and the write is read no further than the walk saw it, so the
// archive stays within what the caps counted, and restores.
TEST_F(Backup, AFileThatGrowsAfterTheWalkIsArchivedAsTheWalkSawIt) {
  put_settings();
  put("wachsend.dat", "abc");
  bool grown = false;
  // The archive's empty temporary is handed to the web server's group after the caps were settled
  // and before libzip reads a member.
  root.fs().on_owner_change([&](const FakeFileSystem::OwnerChange& change) {
    if (!grown && change.path.find("/backup/repository/") != std::string::npos) {
      grown = true;
      // Grows the file to twice the cap, so reading it in full would break the archive's limit and
      // be refused by the restore. The flag above keeps this to one time, since the repository is
      // handed over more than once.
      ASSERT_EQ(::truncate(web("wachsend.dat").c_str(), static_cast<off_t>(backup_restore_max_unpacked_bytes) * 2), 0);
    }
  });
  create_backupfile();
  // If the hook was never reached, the file did not grow and the checks below would prove nothing.
  ASSERT_TRUE(grown);
  const std::string archive = repository() + "/backup_2026_03_30-23_59_07_d.zip";
  const HeldArchive held = held_archive(archive);
  EXPECT_THAT(held.members, ElementsAre("damvex_config_json.dat", "wachsend.dat"));
  // The settings file has 14 bytes and the other file 3 as the walk saw it, so the sum is 17.
  EXPECT_EQ(held.bytes, std::string(R"({"config": {}})").size() + 3);
  const RestoreMarker checked = _prepare_restore_staging(archive, false, root.path("/var/tmp/pruefung"));
  EXPECT_EQ(root.read(checked.staging_path.substr(root.dir().size()) + "/files/wachsend.dat"), "abc");
}

// ---- classing and retention

TEST_F(Backup, ClassingFollowsTheCalendarDate) {
  stdfs::create_directories(repository());
  // 31 December and 31 March are both Sundays here as well as ends of a month, so they show the
  // order of the classes: year before month before week before day. 24 March is a plain Sunday and
  // 30 March a Saturday.
  const char* names[] = {"backup_2024_03_31-10_00_00.zip", "backup_2023_12_31-10_00_00.zip",
                         "backup_2024_03_30-10_00_00.zip", "backup_2024_03_24-10_00_00.zip",
                         "backup_2023_02_30-10_00_00.zip", "backup_2024_03_24-25_61_00.zip",
                         "backup_2024_03_24-10_00_00.zip.txt", "notes.zip"};
  for (const char* n : names) {
    root.write(repository().substr(root.dir().size()) + "/" + n, "z");
  }
  rename_backup_files(repository());
  // A time of 25:61 does not matter, because the class follows the date alone. 30 February is no
  // date, so that archive is deleted. `.zip.txt` and `notes.zip` do not have the form of a
  // backup's name and stay as they are.
  EXPECT_THAT(repository_names(),
              ElementsAre("backup_2023_12_31-10_00_00_y.zip", "backup_2024_03_24-10_00_00.zip.txt",
                          "backup_2024_03_24-10_00_00_w.zip", "backup_2024_03_24-25_61_00_w.zip",
                          "backup_2024_03_30-10_00_00_d.zip", "backup_2024_03_31-10_00_00_m.zip", "notes.zip"));
  // The lines follow the order of the names before the renaming, so the impossible date of 2023
  // comes first.
  EXPECT_THAT(backup_log(), ElementsAre("FEHLER - Backup " + repository() + "/backup_2023_02_30-10_00_00.zip geloescht",
                                        "Konfigurationsbackup als Jahresbackup archiviert",
                                        "Konfigurationsbackup als Wochenbackup gespeichert",
                                        "Konfigurationsbackup als Wochenbackup gespeichert",
                                        "Konfigurationsbackup als Tagesbackup gespeichert",
                                        "Konfigurationsbackup als Monatsbackup gespeichert"));
}

TEST_F(Backup, RetentionKeepsByAgeAndByDateRepresentatives) {
  // Fixes today as 10 June 2026, from which all the ages below are counted.
  set_time("2026-06-10 23:59:30");
  stdfs::create_directories(repository());
  const char* names[] = {
      "backup_2026_06_02-23_59_00_d.zip",  // age 8
      "backup_2026_06_03-23_59_00_d.zip",  // age 7
      "backup_2026_06_20-10_00_00_d.zip",  // future
      "backup_2026_05_03-10_00_00_w.zip",  "backup_2026_05_10-10_00_00_w.zip", "backup_2026_05_17-10_00_00_w.zip",
      "backup_2026_05_24-10_00_00_w.zip",  "backup_2026_05_31-10_00_00_w.zip",
      "backup_2026_06_07-08_00_00_w.zip",  "backup_2026_06_07-18_00_00_w.zip",  // one Sunday twice
      "backup_2026_06_07-25_61_00_w.zip",  // no time of day
      "backup_2026_02_30-10_00_00_m.zip",  // no date
  };
  for (const char* n : names) {
    root.write(repository().substr(root.dir().size()) + "/" + n, "z");
  }
  cleanup_backups(repository());
  // Daily archives are judged by age, and seven days are still kept. For the weekly ones the later
  // archive of 7 June stands for that Sunday and the one of 08:00 goes. That leaves six Sundays
  // for five places, so 3 May, first logged as kept, is deleted in a second step.
  EXPECT_THAT(backup_log(),
              ElementsAreArray(std::vector<std::string>{
                  "GFS-Pruefung gestartet", "Aufbewahrungsregel: 7 Tage, 5 Wochen-, 12 Monats-, 3 Jahresbackups",
                  "loesche Backup backup_2026_06_02-23_59_00_d.zip, Alter: 8 Tage",
                  "behalte Backup backup_2026_06_03-23_59_00_d.zip, Alter: 7 Tage",
                  "behalte Backup backup_2026_06_20-10_00_00_d.zip, Alter: -10 Tage",
                  "behalte Backup backup_2026_05_03-10_00_00_w.zip", "behalte Backup backup_2026_05_10-10_00_00_w.zip",
                  "behalte Backup backup_2026_05_17-10_00_00_w.zip", "behalte Backup backup_2026_05_24-10_00_00_w.zip",
                  "behalte Backup backup_2026_05_31-10_00_00_w.zip", "loesche Backup backup_2026_06_07-08_00_00_w.zip",
                  "behalte Backup backup_2026_06_07-18_00_00_w.zip", "loesche Backup backup_2026_05_03-10_00_00_w.zip"}));
  // The names with an impossible time or date appear neither in the log nor among the deletions:
  // what cannot be dated is left alone. A date in the future is kept as well, with an age of -10
  // days.
  EXPECT_THAT(repository_names(),
              ElementsAre("backup_2026_02_30-10_00_00_m.zip", "backup_2026_05_10-10_00_00_w.zip",
                          "backup_2026_05_17-10_00_00_w.zip", "backup_2026_05_24-10_00_00_w.zip",
                          "backup_2026_05_31-10_00_00_w.zip", "backup_2026_06_03-23_59_00_d.zip",
                          "backup_2026_06_07-18_00_00_w.zip", "backup_2026_06_07-25_61_00_w.zip",
                          "backup_2026_06_20-10_00_00_d.zip"));
}

TEST_F(Backup, ANameHoldingPatternCharactersDeletesOnlyItself) {
  set_time("2026-06-10 23:59:30");
  stdfs::create_directories(repository());
  // One Sunday twice at the same time: the first name is the date's representative, and the
  // other one, read as a pattern, would name it instead of itself.
  for (const char* n : {"Abackup_2026_05_31-10_00_00_w.zip", "[Aa]backup_2026_05_31-10_00_00_w.zip"}) {
    root.write(repository().substr(root.dir().size()) + "/" + n, "z");
  }
  cleanup_backups(repository());
  // As a pattern, `[Aa]backup` stands for one letter, `A` or `a`, before `backup`, and so does not
  // match its own brackets. Deletion therefore has to take the name literally.
  EXPECT_THAT(repository_names(), ElementsAre("Abackup_2026_05_31-10_00_00_w.zip"));
}

// ---- the synchronisation

TEST_F(Backup, TheSynchronisationIsSkippedWhileTheWlanIsDownAndLogsItsListsOtherwise) {
  put_settings();
  // The switch exists as a text and as a flag, and the test sets both so that they agree.
  change_settings([](Settings& s) {
    s.backup_host_active = "ja";
    s.backup_host_active_flag = true;
    s.backup_host = "sicherung.example.org";
  });
  wlan_down = true;
  create_backupfile();
  EXPECT_THAT(verbose(), HasSubstr("Backup-Sync auf Server sicherung.example.org uebersprungen, da WLAN als down markiert ist"));
  // The skip is told in the backup log as well as in the verbose log, so it can be noticed without
  // verbose logging.
  EXPECT_EQ(testing::last_of(backup_log()), "Backup-Sync auf Server sicherung.example.org uebersprungen (WLAN down)");

  wlan_down = false;
  // The fake server is set up only now. The first backup was to skip the transfer, so it had no
  // need of one.
  root.fake().sftp.server("sicherung.example.org", 22);
  root.write("/var/log/damvex/sftp.log", "alte Zeilen\n");
  set_time("2026-03-30 23:59:20");
  create_backupfile();
  // The old lines are gone, so the log of the transfer covers the last synchronisation alone.
  EXPECT_EQ(root.read("/var/log/damvex/sftp.log"), "");
  const std::vector<std::string> log = backup_log();
  ASSERT_GE(log.size(), 3U);
  // Two files are sent although this call made one: the archive from the time without WLAN is
  // caught up. The last three lines are compared, since the lines of the classing and the
  // retention stand before them.
  EXPECT_THAT(std::vector<std::string>(log.end() - 3, log.end()),
              ElementsAre("Anzahl synchronisierter Backup-Dateien auf Server sicherung.example.org: 2",
                          "synchronisierte Backup-Dateien: backup_2026_03_30-23_59_07_d.zip, backup_2026_03_30-23_59_20_d.zip",
                          "nicht synchronisierte Backup-Dateien: keine"));
  EXPECT_THAT(verbose(), HasSubstr("ueberpruefe Backup-Sync auf auf Server sicherung.example.org"));
  EXPECT_THAT(repository_names(), ElementsAre("backup_2026_03_30-23_59_07_d.zip", "backup_2026_03_30-23_59_20_d.zip"));
}

// ---- readers

TEST(BackupManifestReader, RefusesWithTheRestoreTexts) {
  const std::string digest(64, 'a');
  struct Case {
    std::string text;
    std::string refusal;
  };
  // A valid entry, used twice below so that the second one fails for its repeated path and for
  // nothing else.
  const std::string item = R"({"path":"a.dat","size":1,"sha256":")" + digest + R"("})";
  // A manifest without a format reads as format 0 and is refused as such. The manifest may not
  // list itself. The size 536,870,913 is one byte more than a restore unpacks in total, so no
  // single file can have it.
  for (const Case& c : {
           Case{"[]", "Backup-Manifest ist kein JSON-Objekt"},
           Case{"{", "Backup-Manifest ist kein JSON-Objekt"},
           Case{R"({"files":[]})", "Nicht unterstuetztes Backup-Manifestformat: 0"},
           Case{R"({"backup_format":3,"files":[]})", "Nicht unterstuetztes Backup-Manifestformat: 3"},
           Case{R"({"backup_format":2})", "Backup-Manifest enthaelt keine Dateiliste"},
           Case{R"({"backup_format":2,"files":[1]})", "Ungueltiger Dateieintrag im Backup-Manifest"},
           Case{R"({"backup_format":2,"files":[)" + item + "," + item + "]}",
                "Ungueltiger oder doppelter Manifestpfad: 'a.dat'"},
           Case{R"({"backup_format":2,"files":[{"path":"../x","size":1,"sha256":")" + digest + R"("}]})",
                "Ungueltiger oder doppelter Manifestpfad: '../x'"},
           Case{R"({"backup_format":2,"files":[{"path":"damvex_backup_manifest.json","size":1,"sha256":")" + digest +
                    R"("}]})",
                "Ungueltiger oder doppelter Manifestpfad: 'damvex_backup_manifest.json'"},
           Case{R"({"backup_format":2,"files":[{"path":"a.dat","size":1,"sha256":"xyz"}]})",
                "Ungueltige SHA-256-Pruefsumme fuer a.dat"},
           Case{R"({"backup_format":2,"files":[{"path":"a.dat","size":536870913,"sha256":")" + digest + R"("}]})",
                "Ungueltige Manifestgroesse fuer a.dat: 536870913"},
       }) {
    SCOPED_TRACE(c.text);
    try {
      read_backup_manifest(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const BackupManifestError& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
  // Deep nesting is damage, and a member of another type reads as missing.
  for (const Case& c : {
           Case{std::string(100000, '[') + std::string(100000, ']'), "Backup-Manifest ist kein JSON-Objekt"},
           Case{R"({"backup_format":2,"files":{"a":1}})", "Backup-Manifest enthaelt keine Dateiliste"},
           Case{R"({"backup_format":2,"files":[{"path":7,"size":1,"sha256":")" + digest + R"("}]})",
                "Ungueltiger oder doppelter Manifestpfad: ''"},
           Case{R"({"backup_format":2,"files":[{"path":"a.dat","size":1,"sha256":["x"]}]})",
                "Ungueltige SHA-256-Pruefsumme fuer a.dat"},
           Case{R"({"backup_format":2,"files":[{"path":"a.dat","size":{},"sha256":")" + digest + R"("}]})",
                "Ungueltige Manifestgroesse fuer a.dat: {}"},
       }) {
    SCOPED_TRACE(c.text.substr(0, 60));
    try {
      read_backup_manifest(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const BackupManifestError& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
  // A creation time or program version of the wrong type reads as empty and does not spoil the
  // manifest. The file list is treated more strictly, because the restore depends on it.
  EXPECT_EQ(read_backup_manifest(R"({"backup_format":2,"created_at":5,"program_version":[],"files":[]})").created_at,
            "");
  // In the raw string the doubled backslash is a JSON escape for one, so the path read is
  // `dir\./x.dat`. It comes back in canonical form, and the digest in lower case, so both can be
  // compared directly with what the archive holds.
  const BackupManifest m = read_backup_manifest(
      R"({"backup_format":2,"files":[{"path":"dir\\./x.dat","size":3,"sha256":")" + std::string(64, 'A') + R"("}]})");
  ASSERT_EQ(m.files.size(), 1U);
  EXPECT_EQ(m.files[0].path, "dir/x.dat");
  EXPECT_EQ(m.files[0].sha256, digest);
}

TEST_F(Backup, TheFileDigestStreamsAndRefusesWhatIsNoRegularFile) {
  // Three full chunks and 17 bytes more make the reading loop go round several times and end on a
  // partial chunk, where an error in the streaming would show.
  put("big.dat", std::string(3 * backup_read_chunk_bytes + 17, 'x'));
  EXPECT_EQ(_sha256_file(web("big.dat")), sha256_hex(std::string(3 * backup_read_chunk_bytes + 17, 'x')));
  ASSERT_EQ(::mkfifo(web("f.dat").c_str(), 0644), 0);
  // The digest throws instead of waiting for a writer at the other end of the FIFO.
  EXPECT_THROW(_sha256_file(web("f.dat")), Error);
  stdfs::create_symlink(web("big.dat"), web("l.dat"));
  // A link is refused even though it leads to the regular file that was accepted above, so the
  // check concerns the name itself and not its target.
  EXPECT_THROW(_sha256_file(web("l.dat")), Error);
}

}  // namespace
}  // namespace damvex
