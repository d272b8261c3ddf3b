#include "foundation/logs/file_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "foundation/files/atomic_write.hpp"
#include "foundation/text/session_facts.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

namespace fs = std::filesystem;

class FileHelpersTest : public testing::RootTest {
 protected:
  std::string web(const std::string& name) { return root_path("/var/www/html/" + name); }
};

TEST_F(FileHelpersTest, DeleteFileRemovesMatchingFilesButNoDirectory) {
  root.write("/var/www/html/action_1.json", "{}");
  fs::create_directories(root.path("/var/www/html/action_dir.json"));
  CommandResult r = delete_file(web("action_*.json"));
  EXPECT_EQ(r.rc, 0);
  EXPECT_FALSE(root.exists("/var/www/html/action_1.json"));
  EXPECT_TRUE(root.exists("/var/www/html/action_dir.json"));
  // rm ran through sudo -n, with "--" before the path
  auto rm = root.runner().calls_of("rm");
  ASSERT_EQ(rm.size(), 1U);
  EXPECT_TRUE(rm[0].via_sudo());
  EXPECT_EQ(rm[0].args(), (std::vector<std::string>{"-f", "--", web("action_1.json")}));
}

TEST_F(FileHelpersTest, DeleteFileWithoutMatchIsQuietSuccess) {
  EXPECT_EQ(delete_file(web("nothing_*.tmp")), (CommandResult{"", "", 0}));
  EXPECT_TRUE(root.runner().calls().empty());
}

TEST_F(FileHelpersTest, ListFilesIsSortedAndSkipsDirectories) {
  root.write("/var/www/html/messdaten_2025.01.31.csv", "b");
  root.write("/var/www/html/messdaten_2025.01.02.csv", "a");
  fs::create_directories(root.path("/var/www/html/messdaten_2025.01.15.csv"));
  EXPECT_EQ(list_files(web("messdaten_2*.csv")),
            (std::vector<std::string>{web("messdaten_2025.01.02.csv"), web("messdaten_2025.01.31.csv")}));
  EXPECT_TRUE(list_files(web("nothing_*.csv")).empty());
}

TEST_F(FileHelpersTest, DeleteFileRemovesADanglingLink) {
  fs::create_symlink(root.path("/missing/folder/x.log"), root.path("/var/www/html/bootlog.log"));
  delete_file(web("bootlog.log"));
  EXPECT_FALSE(root.exists("/var/www/html/bootlog.log"));
}

TEST_F(FileHelpersTest, DeletePathRefusesUnsafePaths) {
  for (const std::string& p : {std::string(""), std::string("/"), std::string("."), std::string(".."),
                              std::string("var/www"), root_path("/"), root_path("/var/.."), std::string("/etc")}) {
    EXPECT_EQ(delete_path(p), (CommandResult{"", "unsicheren Pfad gefunden", 1})) << p;
  }
  EXPECT_TRUE(root.runner().calls().empty());
  EXPECT_TRUE(root.exists("/var/www/html"));
}

// Root needs no owner change to remove a tree, and one by name would hand the root file that a hard
// link in the tree names to the new owner.
TEST_F(FileHelpersTest, DeletePathRemovesATreeWithoutChangingAnyOwner) {
  root.fs().make_owner_changes(::geteuid() == 0);
  root.write("/var/www/html/backup/a/b.txt", "x");
  root.write("/etc/damvex/geheim.conf", "schluessel");
  ::chmod(root.path("/etc/damvex/geheim.conf").c_str(), 0600);
  ASSERT_EQ(::link(root.path("/etc/damvex/geheim.conf").c_str(), web("backup/a/verlinkt.dat").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(root.path("/etc/damvex/geheim.conf").c_str(), &before), 0);
  CommandResult r = delete_path(web("backup"));
  EXPECT_EQ(r.rc, 0);
  EXPECT_FALSE(root.exists("/var/www/html/backup"));
  EXPECT_TRUE(root.runner().calls_of("chown").empty());
  EXPECT_TRUE(root.owner_changes().empty());
  struct stat after {};
  ASSERT_EQ(::stat(root.path("/etc/damvex/geheim.conf").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(root.read("/etc/damvex/geheim.conf"), "schluessel");
  EXPECT_EQ(delete_path(web("backup")), (CommandResult{"", "Pfad nicht gefunden: " + web("backup"), 1}));
}

TEST_F(FileHelpersTest, ExecutePermissionFromStat) {
  root.write("/home/pi/run.sh", "#!/bin/sh\n");
  ::chmod(root.path("/home/pi/run.sh").c_str(), 0644);
  EXPECT_FALSE(check_execute_permission(root_path("/home/pi/run.sh")));
  ::chmod(root.path("/home/pi/run.sh").c_str(), 0744);
  EXPECT_TRUE(check_execute_permission(root_path("/home/pi/run.sh")));
  root.runner().on("stat", {.out = "banana"});
  EXPECT_FALSE(check_execute_permission(root_path("/home/pi/run.sh")));
  root.runner().on("stat", {.err = "kaputt", .rc = 1});
  EXPECT_FALSE(check_execute_permission(root_path("/home/pi/run.sh")));
}

TEST_F(FileHelpersTest, CopyMoveLinkAndDirectory) {
  root.write("/var/www/html/a.txt", "A");
  EXPECT_EQ(copy_file(web("a.txt"), web("b.txt")).rc, 0);
  EXPECT_EQ(root.read("/var/www/html/b.txt"), "A");
  EXPECT_EQ(move_rename_file(web("b.txt"), web("c.txt")).rc, 0);
  EXPECT_FALSE(root.exists("/var/www/html/b.txt"));
  EXPECT_EQ(make_directory(root_path("/var/log/damvex/sub")).rc, 0);
  EXPECT_TRUE(fs::is_directory(root.path("/var/log/damvex/sub")));
  root.write("/var/www/html/sftp.log", "old");
  EXPECT_EQ(file_link(root_path("/var/log/damvex/sub"), web("sftp.log")).rc, 0);
  EXPECT_TRUE(fs::is_symlink(root.path("/var/www/html/sftp.log")));
  EXPECT_TRUE(check_file_exists(web("*.txt")));
  EXPECT_FALSE(check_file_exists(web("*.zip")));
}

TEST_F(FileHelpersTest, FileSize) {
  root.write("/var/www/html/five", "12345");
  EXPECT_EQ(get_filesize(web("five")), 5);
  EXPECT_EQ(get_filesize(web("missing")), -1);
}

TEST_F(FileHelpersTest, ReplaceWithMissingSourceKeepsTheTarget) {
  root.write("/var/www/html/t.dat", "old");
  CommandResult r = os_replace_file(web("s.dat"), web("t.dat"));
  EXPECT_EQ(r.rc, 2);
  EXPECT_NE(r.err.find(web("s.dat")), std::string::npos);
  EXPECT_EQ(root.read("/var/www/html/t.dat"), "old");
}

TEST_F(FileHelpersTest, ReplaceFallsBackToMvWhenRefused) {
  root.write("/var/www/html/s.dat", "new");
  root.fs().fail_rename_to(web("t.dat"), EACCES);
  root.runner().on("mv", {.err = "", .rc = 1});
  CommandResult r = os_replace_file(web("s.dat"), web("t.dat"), 3);
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  auto mv = root.runner().calls_of("mv");
  ASSERT_EQ(mv.size(), 1U);
  EXPECT_EQ(mv[0].args(), (std::vector<std::string>{"-f", "--", web("s.dat"), web("t.dat")}));
  EXPECT_EQ(mv[0].timeout_s, 3.0);
}

// No file can replace a folder: one planted at the target goes aside with a boot-log line, and
// the file takes its place; where it cannot be moved, the replace fails as before.
TEST_F(FileHelpersTest, AFolderAtTheTargetGoesAsideAndTheFileTakesItsPlace) {
  root.clock().set_local("2026-12-15 10:00:00");
  root.write("/var/www/html/s.dat", "new");
  root.write("/var/www/html/t.dat/inner", "x");
  ASSERT_EQ(os_replace_file(web("s.dat"), web("t.dat")).rc, 0);
  EXPECT_EQ(root.read("/var/www/html/t.dat"), "new");
  EXPECT_EQ(root.read("/var/www/html/t_corrupt_20261215_100000.dat/inner"), "x");
  EXPECT_NE(root.read("/var/www/html/bootlog.log")
                .find("/var/www/html/t.dat war keine Datei (Verzeichnis), beiseitegelegt als t_corrupt_20261215_100000.dat"),
            std::string::npos);

  root.write("/var/www/html/u.dat", "new");
  fs::remove(root.path("/var/www/html/t.dat"));
  root.write("/var/www/html/t.dat/inner", "x");
  root.fs().fail_rename_to(web("t_corrupt_20261215_100000_2.dat"), EBUSY);
  EXPECT_EQ(os_replace_file(web("u.dat"), web("t.dat")).rc, 5);
  EXPECT_TRUE(fs::is_directory(root.path("/var/www/html/t.dat")));
  EXPECT_EQ(root.read("/var/www/html/u.dat"), "new");

  // A folder is never moved to make room for a folder.
  root.write("/var/www/html/d/inner", "y");
  EXPECT_EQ(os_replace_file(web("d"), web("t_corrupt_20261215_100000.dat")).rc, 5);
  EXPECT_EQ(root.read("/var/www/html/t_corrupt_20261215_100000.dat/inner"), "x");
}

// The fault file and its copy: a full card leaves both as they were, and the first write after it
// brings the file back whole; folders at either name go aside.
TEST_F(FileHelpersTest, AFileKeepingItsCopyLosesNeitherOnAFullCard) {
  write_textfile_atomic_keeping_previous(web("f.dat"), web("f.bak"), "1\n");
  write_textfile_atomic_keeping_previous(web("f.dat"), web("f.bak"), "2\n");
  root.fs().set_no_space(true);
  for (int minute = 0; minute < 2; ++minute) {
    EXPECT_THROW(write_textfile_atomic_keeping_previous(web("f.dat"), web("f.bak"), "3\n"), Error);
    EXPECT_EQ(root.read("/var/www/html/f.dat"), "2\n");
    EXPECT_EQ(root.read("/var/www/html/f.bak"), "1\n");
    EXPECT_FALSE(root.exists("/var/www/html/f.dat.tmp"));
  }
  root.fs().set_no_space(false);
  write_textfile_atomic_keeping_previous(web("f.dat"), web("f.bak"), "4\n");
  EXPECT_EQ(root.read("/var/www/html/f.dat"), "4\n");
  EXPECT_EQ(root.read("/var/www/html/f.bak"), "2\n");

  for (const char* planted : {"/var/www/html/f.dat/inner", "/var/www/html/f.bak/inner"}) {
    SCOPED_TRACE(planted);
    fs::remove_all(root.path(fs::path(planted).parent_path().string()));
    root.write(planted, "x");
    write_textfile_atomic_keeping_previous(web("f.dat"), web("f.bak"), "5\n");
    EXPECT_EQ(root.read("/var/www/html/f.dat"), "5\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root.path("/var/www/html/f.bak"))));
  }
}

// The temporary has a name nobody knows beforehand: what stands at the old fixed name, a folder
// too, is no part of the write.
TEST_F(FileHelpersTest, AtomicTextWriteReplacesTheTarget) {
  root.write("/var/www/html/x.dat.tmp/inner", "planted");
  write_textfile_atomic(web("x.dat"), "eins\nzwei\n");
  EXPECT_EQ(root.read("/var/www/html/x.dat"), "eins\nzwei\n");
  EXPECT_EQ(root.read("/var/www/html/x.dat.tmp/inner"), "planted");
  EXPECT_TRUE(root.temporaries().empty());
}

TEST_F(FileHelpersTest, FailedAtomicTextWriteKeepsTheTargetAndDropsTheTemporary) {
  root.write("/var/www/html/x.dat", "old");
  root.fs().fail_rename_to(web("x.dat"), EIO);
  try {
    write_textfile_atomic(web("x.dat"), "new");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Atomisches Schreiben fehlgeschlagen fuer " + web("x.dat") + ": ", 0), 0U)
        << e.what();
  }
  EXPECT_EQ(root.read("/var/www/html/x.dat"), "old");
  EXPECT_FALSE(root.exists("/var/www/html/x.dat.tmp"));
}

TEST_F(FileHelpersTest, AtomicWriteWithChownHandsTheFileToTheUser) {
  usercontext.set("pi");
  write_textfile_atomic_with_chown(web("y.dat"), "x", "geschrieben");
  EXPECT_EQ(root.owner_changes(), (std::vector<testing::TempRoot::OwnerChange>{{"pi", web("y.dat")}}));

  root.fs().fail_owner_changes(EIO);
  EXPECT_THROW(write_textfile_atomic_with_chown(web("y.dat"), "x", "geschrieben"), Error);
  EXPECT_NO_THROW(write_textfile_atomic_with_chown(web("y.dat"), "x", "geschrieben", false));
}

// Where others can write, a file or folder changes hands through a descriptor only; a hard link
// there may name a root file elsewhere and keeps its owner, and so do a link, a FIFO and nothing,
// which a by-name command could meet swapped; a file elsewhere goes to the command.
TEST_F(FileHelpersTest, ChownOfAFileWhereOthersWriteGoesThroughADescriptorAndNeverThroughAHardLink) {
  root.write("/var/www/html/eigen.dat", "x");
  root.write("/var/www/html/bleibt/inhalt", "x");
  root.write("/etc/damvex/geheim.conf", "schluessel");
  ::chmod(root.path("/etc/damvex/geheim.conf").c_str(), 0600);
  ASSERT_EQ(::link(root.path("/etc/damvex/geheim.conf").c_str(), web("verlinkt.dat").c_str()), 0);
  fs::create_symlink(root.path("/etc/damvex/geheim.conf"), web("verweis.dat"));
  ASSERT_EQ(::mkfifo(web("fifo.dat").c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::string path;
    int rc;
    std::vector<testing::TempRoot::OwnerChange> by_descriptor;
    std::vector<std::string> command;  // the chown command's arguments, empty: none
  };
  const Case cases[] = {
      {"a file of the web root", web("eigen.dat"), 0, {{"www-data", web("eigen.dat")}}, {}},
      {"a hard link", web("verlinkt.dat"), 1, {}, {}},
      {"a folder", web("bleibt"), 0, {{"www-data", web("bleibt")}}, {}},
      {"a link", web("verweis.dat"), 1, {}, {}},
      {"nothing", web("fehlt.dat"), 1, {}, {}},
      {"a FIFO", web("fifo.dat"), 1, {}, {}},
      {"a file elsewhere", root.path("/etc/damvex/geheim.conf"), 0, {},
       {"-h", "www-data", "--", root.path("/etc/damvex/geheim.conf")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.runner().clear_calls();
    root.fs().clear_owner_changes();
    const CommandResult r = chown_file("www-data", c.path);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    std::vector<testing::TempRoot::OwnerChange> changed;
    for (const FakeFileSystem::OwnerChange& change : root.fs().owner_changes()) {
      changed.push_back({change.owner, change.path});
    }
    EXPECT_EQ(changed, c.by_descriptor);
    const auto commands = root.runner().calls_of("chown");
    if (c.command.empty()) {
      EXPECT_TRUE(commands.empty());
    } else {
      ASSERT_EQ(commands.size(), 1U);
      EXPECT_EQ(commands[0].args(), c.command);
    }
  }
  // The hard link's refusal says why, and nothing moved.
  EXPECT_EQ(chown_file("www-data", web("verlinkt.dat")).err,
            "chown: changing ownership of '" + web("verlinkt.dat") + "': harter Link (2 Namen)");
  EXPECT_TRUE(root.exists("/var/www/html/verlinkt.dat"));
  EXPECT_EQ(root.read("/etc/damvex/geheim.conf"), "schluessel");
}

// Only the real file system shows that the descriptor's owner is what changes; that takes root.
TEST_F(FileHelpersTest, TheRealOwnerChangeOfAFileHandsOverThatFileAlone) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  root.fs().make_owner_changes(true);
  root.write("/var/www/html/eigen.dat", "x");
  root.write("/etc/damvex/geheim.conf", "schluessel");
  ASSERT_EQ(::link(root.path("/etc/damvex/geheim.conf").c_str(), web("verlinkt.dat").c_str()), 0);
  EXPECT_EQ(chown_file("12345:23456", web("eigen.dat")).rc, 0);
  EXPECT_NE(chown_file("12345:23456", web("verlinkt.dat")).rc, 0);
  EXPECT_NE(chown_file("kein-solcher-benutzer-xy", web("eigen.dat")).rc, 0);
  struct stat st {};
  ASSERT_EQ(::stat(web("eigen.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345U);
  EXPECT_EQ(st.st_gid, 23456U);
  ASSERT_EQ(::stat(root.path("/etc/damvex/geheim.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// Under a name nobody knows, a temporary kept after a failed replace would serve no reader.
TEST_F(FileHelpersTest, FailedJsonReplaceRemovesTheTemporary) {
  root.fs().fail_rename_to(web("s.json"), EIO);
  try {
    write_json_text_atomic(web("s.json"), "{}");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), ::testing::MatchesRegex("Atomisches JSON-Replace fehlgeschlagen: " + web("") +
                                                  "\\.s\\.json\\.[0-9a-z]{12}\\.tmp -> " + web("s.json") +
                                                  " \\(rc=5, err=.*"));
  }
  EXPECT_TRUE(root.temporaries().empty());
  EXPECT_FALSE(root.exists("/var/www/html/s.json"));
  root.fs().fail_rename_to(web("s.json"), 0);
  write_json_text_atomic(web("s.json"), "{\"a\": 1}");
  EXPECT_EQ(root.read("/var/www/html/s.json"), "{\"a\": 1}");
}

// Through the fake the syncs are counted, not done: the temporary file before the replace, the
// directory of the target after it, where the JSON writer makes the rename itself durable.
TEST_F(FileHelpersTest, AnAtomicWriteSyncsTheFileAndThenItsDirectory) {
  FakeFileSystem& fs = root.fs();
  const std::string dir = root.path("/var/www/html");
  write_json_text_atomic(web("s.json"), "{}");
  EXPECT_EQ(fs.file_syncs(), 1U);
  EXPECT_EQ(fs.directory_syncs(dir), 1U);
  EXPECT_EQ(fs.directory_syncs(), 1U);

  // A failed replace has synced the file, never the directory.
  fs.fail_rename_to(web("s.json"), EIO);
  EXPECT_THROW(write_json_text_atomic(web("s.json"), "{}"), Error);
  EXPECT_EQ(fs.file_syncs(), 2U);
  EXPECT_EQ(fs.directory_syncs(), 1U);

  // The text writer leaves its directory as it is.
  write_textfile_atomic(web("x.dat"), "x");
  EXPECT_EQ(fs.file_syncs(), 3U);
  EXPECT_EQ(fs.directory_syncs(), 1U);
}

}  // namespace
}  // namespace damvex
