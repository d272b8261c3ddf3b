#include "foundation/logs/safe_files.hpp"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "support/planted_links.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

namespace fs = std::filesystem;
using testing::OutsideFiles;
using testing::plant_fifo;
using testing::plant_link;

class SafeFilesTest : public testing::RootTest {
 protected:
  std::string web(const std::string& name) { return root_path("/var/www/html/" + name); }
  OutsideFiles outside;
};

// Every way of writing, each run once with a link planted at the name and once with a folder link
// on the way: the outside file keeps its bytes, owner and mode.
TEST_F(SafeFilesTest, NoWriteGoesThroughAPlantedLink) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> write;
  };
  const Case cases[] = {
      {"write_synced_file", [](const std::string& p) { write_synced_file(p, "neu"); }},
      {"write_textfile_atomic", [](const std::string& p) { write_textfile_atomic(p, "neu"); }},
      {"write_json_text_atomic", [](const std::string& p) { write_json_text_atomic(p, "{}"); }},
      {"copy_file onto it",
       [this](const std::string& p) {
         root.write("/var/www/html/quelle.dat", "neu");
         copy_file(web("quelle.dat"), p);
       }},
      {"chmod_file", [](const std::string& p) { chmod_file(p, "644"); }},
      {"chown_file", [](const std::string& p) { chown_file("www-data", p); }},
      {"open_for_appending",
       [](const std::string& p) {
         const UniqueFd fd = open_for_appending(p);
         if (fd) {
           platform().fs.write(fd.get(), "neu");
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    outside.make("shadow");
    outside.make("folder/x.dat");
    outside.make("folder/x.dat.tmp");
    plant_link(outside.dir() + "/shadow", web("x.dat"));
    plant_link(outside.dir() + "/shadow", web("x.dat.tmp"));
    plant_link(outside.dir() + "/folder", web("folder"));
    for (const std::string& target : {web("x.dat"), web("folder/x.dat")}) {
      try {
        c.write(target);
      } catch (const Error&) {
      }
    }
    EXPECT_TRUE(outside.unchanged("shadow"));
    EXPECT_TRUE(outside.unchanged("folder/x.dat"));
    EXPECT_TRUE(outside.unchanged("folder/x.dat.tmp"));
    EXPECT_EQ(outside.listing("folder"), "x.dat x.dat.tmp");
  }
  // No chown ran by name, neither at the link nor through the folder link.
  EXPECT_TRUE(root.runner().calls_of("chown").empty());
  EXPECT_TRUE(root.owner_changes().empty());
}

TEST_F(SafeFilesTest, AWriteReplacesALinkAtItsNameWithAFileOfItsOwn) {
  outside.make("shadow");
  plant_link(outside.dir() + "/shadow", web("x.dat.tmp"));
  write_textfile_atomic(web("x.dat"), "neu");
  EXPECT_EQ(root.read("/var/www/html/x.dat"), "neu");
  EXPECT_FALSE(fs::is_symlink(root.path("/var/www/html/x.dat")));
  EXPECT_TRUE(outside.unchanged("shadow"));

  // a folder on the way that is a link: the write fails with the ordinary error
  plant_link(outside.make_folder("dir"), web("dir"));
  EXPECT_THROW(write_textfile_atomic(web("dir/y.dat"), "neu"), Error);
  EXPECT_EQ(outside.listing("dir"), "");
}

TEST_F(SafeFilesTest, AppendingRefusesLinksAndFilesThatAreNoRegularFile) {
  outside.make("shadow");
  plant_link(outside.dir() + "/shadow", web("a.log"));
  plant_fifo(web("b.log"));
  fs::create_directories(root.path("/var/www/html/c.log"));
  plant_link(web("inside.log"), web("d.log"));  // even one that stays inside: a log is no link
  root.write("/var/www/html/inside.log", "");
  // A hard link to a root file (where `fs.protected_hardlinks` is off): each line would grow it,
  // and emptying the log in place would empty it.
  ASSERT_EQ(::link((outside.dir() + "/shadow").c_str(), web("e.log").c_str()), 0);
  for (const int flags : {0, O_TRUNC}) {
    for (const char* name : {"a.log", "b.log", "c.log", "d.log", "e.log"}) {
      SCOPED_TRACE(std::string(name) + (flags != 0 ? " emptied" : ""));
      errno = 0;
      const UniqueFd fd = open_for_appending(web(name), flags);
      EXPECT_FALSE(fd);
      EXPECT_TRUE(refused_as_planted(errno) || errno == EISDIR) << errno;
    }
  }
  EXPECT_TRUE(outside.unchanged("shadow"));
  fs::remove(web("e.log"));
  // A missing log is created; an existing one is appended to.
  for (int i = 0; i < 2; ++i) {
    const UniqueFd fd = open_for_appending(web("e.log"));
    ASSERT_TRUE(fd);
    platform().fs.write(fd.get(), "z\n");
  }
  EXPECT_EQ(root.read("/var/www/html/e.log"), "z\nz\n");
}

TEST_F(SafeFilesTest, ReadingFollowsALinkOnlyIntoTheWebRootOrTheProgramsLogFolder) {
  outside.make("shadow");
  root.write("/var/www/html/inside.log", "drinnen\n");
  root.write("/var/log/damvex/sftp.log", "sftp\n");
  plant_link(outside.dir() + "/shadow", web("a.log"));
  plant_link(web("inside.log"), web("b.log"));
  plant_link(root.path("/var/log/damvex/sftp.log"), web("c.log"));
  plant_fifo(web("d.log"));
  // the program's log folder belongs to another user: a link planted there is refused as well
  plant_link(outside.dir() + "/shadow", root.path("/var/log/damvex/planted.log"));
  plant_link(root.path("/var/log/damvex/planted.log"), web("e.log"));
  plant_link(outside.make_folder("dir"), web("dir"));
  outside.make("dir/f.log");
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string reason;
  };
  const Case cases[] = {
      {"a.log", std::nullopt, "Link ausserhalb des Webverzeichnisses"},
      {"b.log", "drinnen\n", ""},
      {"c.log", "sftp\n", ""},
      {"d.log", std::nullopt, "keine regulaere Datei"},
      {"e.log", std::nullopt, "Link ausserhalb des Webverzeichnisses"},
      {"dir/f.log", std::nullopt, "Link ausserhalb des Webverzeichnisses"},
      {"missing.log", std::nullopt, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    EXPECT_EQ(read_file_text(web(c.name), &reason), c.content);
    EXPECT_EQ(reason, c.reason);
  }
  // Outside the guarded folders a path is read as it stands.
  EXPECT_EQ(read_file_text(outside.dir() + "/shadow"), std::string(OutsideFiles::bytes));
}

// The strict open of the files that steer the root service: no link at all, inside the web root
// or out of it, at the name or on the way, and no FIFO, socket or folder.
TEST_F(SafeFilesTest, TheStrictOpenTakesNoLinkAndOnlyARegularFile) {
  outside.make("shadow");
  root.write("/var/www/html/inside.json", "{}");
  plant_link(outside.dir() + "/shadow", web("a.json"));
  plant_link(web("inside.json"), web("b.json"));
  plant_fifo(web("c.json"));
  fs::create_directories(root.path("/var/www/html/d.json"));
  plant_link(root.path("/var/www/html/sub"), web("way"));
  root.write("/var/www/html/sub/e.json", "{}");
  struct Case {
    const char* name;
    std::string reason;  // empty: opened
  };
  const Case cases[] = {
      {"a.json", std::strerror(ELOOP)}, {"b.json", std::strerror(ELOOP)},
      {"c.json", "keine regulaere Datei"}, {"d.json", "keine regulaere Datei"},
      {"way/e.json", std::strerror(ELOOP)}, {"missing.json", std::strerror(ENOENT)},
      {"inside.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    const UniqueFd fd = open_regular_without_link(web(c.name), reason);
    EXPECT_EQ(static_cast<bool>(fd), c.reason.empty());
    EXPECT_EQ(reason, c.reason);
  }
  EXPECT_TRUE(outside.unchanged("shadow"));
}

// What the web server's user could read itself, as the kernel decides it: the owner's bits for
// its own file, the group's for one of its groups, the others' for the rest; without the account
// only the owner is shut out.
TEST(WebUserCouldRead, TakesTheBitsOfTheClassTheUserFallsIn) {
  const WebUser www{33, {33, 44}, true};
  const WebUser unknown{};
  struct Case {
    unsigned uid;
    unsigned gid;
    mode_t mode;
    bool www_reads;
    bool unknown_reads;
  };
  const Case cases[] = {
      {0, 0, 0600, false, false},  // the queued mail, the support data
      {0, 0, 0644, true, true},    {0, 0, 0640, false, true},   {0, 33, 0640, true, true},
      {0, 44, 0640, true, true},   {0, 33, 0604, false, true},  {33, 33, 0600, true, false},
      {33, 0, 0044, false, true},  {0, 0, 0400, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid) + " " + std::to_string(c.mode));
    struct stat st {};
    st.st_mode = S_IFREG | c.mode;
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    EXPECT_EQ(web_user_could_read(st, www), c.www_reads);
    EXPECT_EQ(web_user_could_read(st, unknown), c.unknown_reads);
  }
  struct stat fifo {};
  fifo.st_mode = S_IFIFO | 0644;
  EXPECT_FALSE(web_user_could_read(fifo, www));
}

TEST_F(SafeFilesTest, TheWebAccountComesFromTheAccountFiles) {
  EXPECT_FALSE(web_server_user().known);
  root.write("/etc/passwd", "root:x:0:0::/root:/bin/sh\nwww-data:x:33:33::/var/www:/usr/sbin/nologin\n");
  root.write("/etc/group", "root:x:0:\nwww-data:x:33:\nadm:x:4:www-data,pi\n");
  const WebUser web = web_server_user();
  EXPECT_TRUE(web.known);
  EXPECT_EQ(web.uid, 33u);
  EXPECT_EQ(web.groups, (std::set<unsigned>{4, 33}));
}

// The open of a file whose content goes where the web server's user reads it: no link at all but
// the service's own sftp.log link, no file of more than one name (the other may be a root file
// anywhere, readable to the web server's user or not), and only what that user could read itself.
TEST_F(SafeFilesTest, TheOpenForTheWebTakesNoLinkButTheOwnSftpLogAndNoSealedFile) {
  root.write("/var/www/html/email.0001", "geheime Mail\n");
  ASSERT_EQ(::chmod(web("email.0001").c_str(), 0600), 0);
  root.write("/var/www/html/email.0002", "geheime Mail\n");
  ASSERT_EQ(::chmod(web("email.0002").c_str(), 0600), 0);
  root.write("/etc/offen.conf", "lesbar\n");
  ASSERT_EQ(::chmod(root.path("/etc/offen.conf").c_str(), 0644), 0);
  ASSERT_EQ(::link(root.path("/etc/offen.conf").c_str(), web("offen_hart.log").c_str()), 0);
  root.write("/var/www/html/offen.log", "offen\n");
  ASSERT_EQ(::chmod(web("offen.log").c_str(), 0644), 0);
  plant_link(web("email.0001"), web("mails.log"));
  plant_link(web("offen.log"), web("verweis.log"));
  ASSERT_EQ(::link(web("email.0001").c_str(), web("hart.log").c_str()), 0);
  root.write("/var/log/damvex/sftp.log", "sftp\n");
  ASSERT_EQ(::chmod(root.path("/var/log/damvex/sftp.log").c_str(), 0644), 0);
  plant_link(root.path("/var/log/damvex/sftp.log"), web("sftp.log"));
  plant_link(root.path("/var/log/damvex/sftp.log"), web("andere.log"));
  fs::create_directories(root.path("/var/www/html/sub"));
  plant_link(web("email.0001"), web("sub/sftp.log"));
  plant_fifo(web("fifo.log"));
  struct Case {
    const char* name;
    std::string_view reason;  // empty: opened
  };
  const Case cases[] = {
      {"offen.log", ""},
      {"sftp.log", ""},
      {"mails.log", link_not_followed_reason},
      {"verweis.log", link_not_followed_reason},
      {"andere.log", link_not_followed_reason},
      {"sub/sftp.log", link_not_followed_reason},
      {"hart.log", "harter Link (2 Namen)"},
      {"email.0001", "harter Link (2 Namen)"},
      {"offen_hart.log", "harter Link (2 Namen)"},
      {"email.0002", not_web_readable_reason},
      {"fifo.log", not_regular_file_reason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    const UniqueFd fd = open_for_web_copy(web(c.name), reason);
    EXPECT_EQ(static_cast<bool>(fd), c.reason.empty());
    EXPECT_EQ(reason, c.reason);
  }
}

TEST_F(SafeFilesTest, ACappedReadStopsOneBytePastItsCap) {
  root.write("/var/www/html/five.txt", "12345");
  for (const auto& [cap, content] : std::vector<std::pair<std::size_t, std::optional<std::string>>>{
           {5, "12345"}, {6, "12345"}, {4, std::nullopt}, {0, std::nullopt}}) {
    SCOPED_TRACE(cap);
    std::string reason;
    const UniqueFd fd = open_regular_without_link(web("five.txt"), reason);
    ASSERT_TRUE(fd);
    EXPECT_EQ(read_all(fd.get(), reason, cap), content);
    EXPECT_EQ(reason, content ? "" : over_cap_reason(cap));
    if (!content) {
      // Never more than one byte past the cap was taken from the file (its size refuses it first).
      EXPECT_LE(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(cap + 1));
    }
  }
}

TEST_F(SafeFilesTest, AReadBelowTheWebRootTakesTheCapOfItsKind) {
  struct Case {
    const char* path;
    std::size_t size;
    std::optional<std::size_t> cap;  // none: the default
    bool read;
  };
  const Case cases[] = {
      {"/var/www/html/damvex_config_json.dat", status_file_cap, std::nullopt, true},
      {"/var/www/html/damvex_config_json.dat", status_file_cap + 1, std::nullopt, false},
      {"/var/log/damvex/sftp.log", status_file_cap + 1, std::nullopt, false},
      {"/var/log/damvex/sftp.log", status_file_cap + 1, log_file_cap, true},
      {"/var/www/html/messdaten_2026.06.10.csv", day_file_cap + 1, day_file_cap, false},
      {"/etc/damvex/installation.json", status_file_cap + 1, std::nullopt, true},  // root's own folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
    root.write(c.path, std::string(c.size, 'x'));
    std::string error;
    const std::optional<std::string> text = read_file_text(root_path(c.path), &error, c.cap);
    EXPECT_EQ(text.has_value(), c.read);
    if (!c.read) {
      EXPECT_EQ(error, over_cap_reason(c.cap.value_or(status_file_cap)));
    }
  }
}

TEST_F(SafeFilesTest, SealedOwnFilesAreRegularFilesOfTheServiceThatOnlyItCanWrite) {
  root.write("/var/www/html/email.0001", "x");
  const std::string path = web("email.0001");
  struct Case {
    mode_t mode;
    bool sealed;
  };
  for (const Case c : {Case{0600, true}, Case{0644, true}, Case{0664, false}, Case{0646, false}}) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(sealed_own_file_at(path), c.sealed) << std::oct << c.mode;
  }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  plant_link(path, web("email.0002"));
  EXPECT_FALSE(sealed_own_file_at(web("email.0002")));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 33, 33), 0);
    EXPECT_FALSE(sealed_own_file_at(path));
  }
}

TEST_F(SafeFilesTest, ACopyReadsNoLinkThatLeadsOut) {
  outside.make("shadow");
  plant_link(outside.dir() + "/shadow", web("messdaten_2025.01.31.001"));
  const CommandResult r = copy_file(web("messdaten_2025.01.31.001"), web("messdaten_2025.01.31.csv.~tmp"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr("Link ausserhalb des Webverzeichnisses"));
  EXPECT_FALSE(root.exists("/var/www/html/messdaten_2025.01.31.csv.~tmp"));

  // a plain copy keeps the source's mode, and with the option its times
  root.write("/var/www/html/q.dat", "inhalt");
  ::chmod(root.path("/var/www/html/q.dat").c_str(), 0640);
  const timespec long_ago[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ::utimensat(AT_FDCWD, root.path("/var/www/html/q.dat").c_str(), long_ago, 0);
  ASSERT_EQ(copy_file(web("q.dat"), web("z.dat"), true).rc, 0);
  struct stat st {};
  ASSERT_EQ(::stat(root.path("/var/www/html/z.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(root.read("/var/www/html/z.dat"), "inhalt");
}

TEST_F(SafeFilesTest, FoldersAreMadeAndModesSetWithoutFollowingALink) {
  ASSERT_EQ(make_directory(web("backup/repository")).rc, 0);
  EXPECT_TRUE(fs::is_directory(root.path("/var/www/html/backup/repository")));
  EXPECT_EQ(chmod_file(web("backup"), "750").rc, 0);
  EXPECT_EQ(fs::status(root.path("/var/www/html/backup")).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(chmod_file(web("backup"), "+x").rc, 0);
  EXPECT_EQ(chmod_file(web("backup"), "go-rwx").rc, 0);
  EXPECT_EQ(fs::status(root.path("/var/www/html/backup")).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::create_directories(root.path("/var/tmp"));
  plant_link(outside.make_folder("staging"), root.path("/var/tmp/staging"));
  EXPECT_EQ(make_directory(root.path("/var/tmp/staging/neu")).rc, 1);
  EXPECT_EQ(outside.listing("staging"), "");

  outside.make("shadow");
  plant_link(outside.dir() + "/shadow", root.path("/home/pi/damvexkern.sh"));
  EXPECT_EQ(chmod_file(root.path("/home/pi/damvexkern.sh"), "+x").rc, 1);
  EXPECT_TRUE(outside.unchanged("shadow"));
  EXPECT_TRUE(root.runner().calls_of("chmod").empty());
}

TEST_F(SafeFilesTest, PatternDeletionsAndMovesStayOutOfFolderLinks) {
  outside.make("dir/action_1.json");
  plant_link(outside.dir() + "/dir", web("dir"));
  delete_file(web("dir/action_*.json"));
  EXPECT_TRUE(outside.unchanged("dir/action_1.json"));
  EXPECT_EQ(delete_path(web("dir/action_1.json")).rc, 1);
  root.write("/var/www/html/x.dat", "x");
  EXPECT_EQ(move_rename_file(web("x.dat"), web("dir/x.dat")).rc, 1);
  EXPECT_EQ(os_replace_file(web("x.dat"), web("dir/x.dat")).rc, 5);
  EXPECT_EQ(outside.listing("dir"), "action_1.json");
  EXPECT_TRUE(root.runner().calls_of("rm").empty());
  EXPECT_TRUE(root.runner().calls_of("mv").empty());
}

}  // namespace
}  // namespace damvex
