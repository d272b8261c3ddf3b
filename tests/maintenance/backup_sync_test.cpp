// The synchronisation of the repository with the backup server: its comparison, paths and folder
// name, and whole runs against the in-memory SFTP and FTP servers of the fake platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/device/environment_probes.hpp"
#include "foundation/settings/settings.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/backup_sync.hpp"
#include "network/network_status.hpp"
#include "platform/platform.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Checks the synchronisation from the inside outwards: first the comparison, the path joining and
// the readers of FTP replies on fixed input, then whole runs of backup_sync_now. The BackupSync
// fixture fills in the settings and the device's identity; its tests place local archives, prepare
// an in-memory server and look at the result lists and the server's nodes afterwards. A server
// keeps its nodes between the runs of one test, and that is what lets a second run find archives
// in step or go on after an error. Injected failures and a moved clock stand in for refusing and
// slow servers.
TEST(BackupSyncDiff, SortsEveryPathIntoOneList) {
  // Each value is {size, mtime}. A different size means upload (10 against 11), and so does a
  // later local time (200 against 150). An earlier local time (100 against 150) counts as in step,
  // as does a remote time of -1, which means not reported and so proves nothing.
  const BackupIndex local{{"missing.zip", {10, 100}},        {"size.zip", {10, 100}},   {"newer_known.zip", {10, 200}},
                          {"newer_unknown.zip", {10, 200}}, {"equal.zip", {10, 100}}, {"older.zip", {10, 100}}};
  const BackupIndex remote{{"size.zip", {11, 100}},   {"newer_known.zip", {10, 150}}, {"newer_unknown.zip", {10, -1}},
                           {"equal.zip", {10, 100}}, {"older.zip", {10, 150}},       {"remote_only.zip", {3, 5}}};
  const BackupDiff d = _diff(local, remote);
  // ElementsAre checks the order too: the lists come out sorted by path, not in the order written
  // above.
  EXPECT_THAT(d.to_upload, ElementsAre("missing.zip", "newer_known.zip", "size.zip"));
  EXPECT_THAT(d.in_step, ElementsAre("equal.zip", "newer_unknown.zip", "older.zip"));
  EXPECT_THAT(d.to_delete, ElementsAre("remote_only.zip"));
}

TEST(BackupSyncPaths, JoinsAsPosixAndFoldsSlashRunsExceptAfterAColon) {
  struct Case {
    std::vector<std::string> parts;
    std::string joined;
  };
  for (const Case& c : std::vector<Case>{
           {{"/", "host_AB"}, "/host_AB"},
           {{"/Damvex-Backup", "host_AB"}, "/Damvex-Backup/host_AB"},
           {{"/Damvex-Backup/", "host_AB"}, "/Damvex-Backup/host_AB"},
           {{"a//b"}, "a/b"},
           {{"ftp://x//y"}, "ftp://x/y"},
           {{"a", "", "/b", "c"}, "/b/c"},
           {{"", ""}, ""},
       }) {
    std::string joined;
    // The braced argument needs its length fixed in the source, so the vector is spelled out by
    // count. The last branch reads four parts: a new row must have one, two or four.
    if (c.parts.size() == 1) {
      joined = _posix_join({c.parts[0]});
    } else if (c.parts.size() == 2) {
      joined = _posix_join({c.parts[0], c.parts[1]});
    } else {
      joined = _posix_join({c.parts[0], c.parts[1], c.parts[2], c.parts[3]});
    }
    EXPECT_EQ(joined, c.joined) << c.parts[0];
  }
}

TEST(BackupSyncReaders, ReadMlsdMdtmSizeAndPwd) {
  // Fact names and types count in any case, lines may end in CRLF or LF, and the name begins after
  // the first space, so "a b.zip" keeps its own. A malformed fact does not drop the entry.
  const std::vector<RemoteEntry> e = _ftp_parse_mlsd(
      "type=cdir;modify=20260330235907; .\r\n"
      "Type=File;Size=12;Modify=20260330235907; a b.zip\r\n"
      "type=file;size=5;modify=20260330235907.123; fraction.zip\r\n"
      "type=dir;modify=20260330235907; sub\r\n"
      "type=file;size=1; ../escape\r\n"
      "type=file;size=x1;modify=2026; odd.zip\n"
      "no facts line\n");
  ASSERT_EQ(e.size(), 4U);  // ".", "../escape" and the line without facts are dropped
  EXPECT_EQ(e[0].name, "a b.zip");
  EXPECT_EQ(e[0].kind, RemoteEntry::Kind::file);
  EXPECT_EQ(e[0].size, 12);
  // The stamp is read as UTC: 20260330235907 is 1774915147.
  EXPECT_EQ(e[0].mtime, 1774915147);
  EXPECT_EQ(e[1].mtime, -1);  // fractions count as not reported
  EXPECT_EQ(e[2].kind, RemoteEntry::Kind::directory);
  EXPECT_EQ(e[3].name, "odd.zip");
  // "x1" is no number and "2026" no full stamp; both become -1 for unknown while the file stays in
  // the index.
  EXPECT_EQ(e[3].size, -1);
  EXPECT_EQ(e[3].mtime, -1);

  EXPECT_EQ(_ftp_parse_mdtm({213, "213 20260330235907"}), 1774915147);
  EXPECT_EQ(_ftp_parse_mdtm({213, "213 20260330235907.5"}), -1);
  // The reply code decides: the stamp is well formed, but under a 550 it does not count.
  EXPECT_EQ(_ftp_parse_mdtm({550, "550 20260330235907"}), -1);
  EXPECT_EQ(_ftp_parse_size({213, "213 4096"}), 4096);
  EXPECT_EQ(_ftp_parse_size({213, "213 -1"}), -1);
  // Inside the quoted path a doubled quote stands for a single one, so the reader must not stop at
  // the first quote it meets.
  EXPECT_EQ(_ftp_parse_pwd({257, "257 \"/a \"\"q\"\"\" is current"}), "/a \"q\"");
  // The way back from the value that the MDTM reader returned above; both directions have to agree
  // for a copy to keep its time.
  EXPECT_EQ(_utc_stamp_text(1774915147), "20260330235907");
  // Some servers list full paths; the last component is kept, and the dot entries and the empty
  // line are dropped.
  EXPECT_THAT(_ftp_parse_nlst("a.zip\r\n/dir/b.zip\r\n.\r\n..\r\n\r\n"), ElementsAre("a.zip", "b.zip"));
}

class BackupSync : public testing::RootTest {
 protected:
  // Deletion on the server is not set here; tests that need it turn it on through use(). The host
  // is just a key for finding the in-memory server, and no name is resolved.
  BackupSync() {
    root.write("/proc/sys/kernel/hostname", "damvexpi\n");
    root.write("/sys/class/net/wlan0/address", "b8:27:eb:aa:bb:0c\n");
    wlan_interface.set("wlan0");
    mac_hex.set("dca632000001");
    change_settings([](Settings& s) {
      s.backup_host_active = "ja";
      s.backup_host_active_flag = true;
      s.backup_host = "sicherung.example.org";
      s.backup_protocol_name = "sftp";
      s.backup_protocol_port = 22;
      s.backup_username = "pi";
      s.backup_password = "geheim-Passwort";
      s.backup_root_folder = "/Damvex-Backup";
    });
  }
  void archive(const std::string& name, const std::string& content, std::time_t mtime = 1774915147) {
    // Hides the member of the same name, which is the folder on the server.
    const std::string device = "/var/www/html/backup/repository/" + name;
    root.write(device, content);
    // Set after the write, which would otherwise leave the current time on the file.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, root.path(device).c_str(), times, 0);
  }
  void use(const std::string& protocol, int port, bool deleting = false) {
    change_settings([&](Settings& s) {
      s.backup_protocol_name = protocol;
      s.backup_protocol_port = port;
      s.backup_delete_remote_files = deleting ? "ja" : "nein";
      s.backup_delete_remote_files_flag = deleting;
    });
  }
  // Servers are found by host and port, so use() has to name the same port as the server a test
  // prepares: 22 here, 21 for FTP.
  FakeRemoteServer& sftp_server() { return root.fake().sftp.server("sicherung.example.org", 22); }
  FakeRemoteServer& ftp_server() { return root.fake().ftp.server("sicherung.example.org", 21); }
  static constexpr const char* device = "/Damvex-Backup/damvexpi_B827EBAABB0C";
};

TEST_F(BackupSync, TheDeviceFolderIsNamedByHostAndWlanAddressOrElseTheNodeAddress) {
  EXPECT_EQ(_target_dirname(), "damvexpi_B827EBAABB0C");
  // All zeros, an empty file and non-hex digits are no usable address; the node address from
  // mac_hex takes their place, in capitals.
  for (const std::string bad : {"00:00:00:00:00:00\n", "", "zz:27:eb:aa:bb:0c"}) {
    root.write("/sys/class/net/wlan0/address", bad);
    EXPECT_EQ(_read_wlan_mac("wlan0"), "DCA632000001") << bad;
  }
  // An interface name with path parts gives the node address as well.
  EXPECT_EQ(_read_wlan_mac("../../etc"), "DCA632000001");
}

TEST_F(BackupSync, AFirstRunUploadsAllAndASecondIsInStepWithoutWriting) {
  archive("backup_a_d.zip", "aaaa");
  archive("sub/backup_b_w.zip", "bb");
  sftp_server().now = 1000;  // a server clock far behind: the copies keep the local time
  use("SFTP", 22);
  BackupSyncResult r = backup_sync_now("sync_now");
  EXPECT_THAT(r.synchronisiert, ElementsAre("backup_a_d.zip", "sub/backup_b_w.zip"));
  EXPECT_THAT(r.nicht_synchronisiert, IsEmpty());
  ASSERT_TRUE(sftp_server().exists(std::string(device) + "/sub/backup_b_w.zip"));
  EXPECT_EQ(sftp_server().nodes[std::string(device) + "/backup_a_d.zip"].content, "aaaa");
  EXPECT_EQ(sftp_server().nodes[std::string(device) + "/backup_a_d.zip"].mtime, 1774915147);
  EXPECT_FALSE(sftp_server().exists(std::string(device) + "/backup_a_d.zip.part"));

  // Makes the next 100 writes fail, so a single needless upload in the second run would appear as
  // an error.
  sftp_server().fail("write", "must not write", 100);
  r = backup_sync_now("sync_now");
  EXPECT_THAT(r.synchronisiert, ElementsAre("backup_a_d.zip", "sub/backup_b_w.zip"));
  EXPECT_THAT(r.nicht_synchronisiert, IsEmpty());
}

TEST_F(BackupSync, AnArchiveThatIsNewerLocallyReplacesTheServersWithAndWithoutPosixRename) {
  for (const bool posix : {true, false}) {
    archive("backup_a_d.zip", "neu1", 1774915147);
    sftp_server().posix_rename = posix;
    // Restores the older copy in each pass; otherwise the second pass would find the new one in
    // step and rename nothing. The sizes are equal, so the time alone calls for the upload.
    sftp_server().put(std::string(device) + "/backup_a_d.zip", "alt1", 1774915000);
    const BackupSyncResult r = backup_sync_now("sync_now");
    EXPECT_THAT(r.synchronisiert, ElementsAre("backup_a_d.zip")) << posix;
    EXPECT_EQ(sftp_server().nodes[std::string(device) + "/backup_a_d.zip"].content, "neu1");
  }
}

TEST_F(BackupSync, RemoteOnlyArchivesAreDeletedOnlyWhenAllowed) {
  archive("backup_a_d.zip", "aaaa");
  sftp_server().put(std::string(device) + "/backup_old_d.zip", "old", 5);
  BackupSyncResult r = backup_sync_now("sync_now");
  EXPECT_THAT(r.nicht_synchronisiert, IsEmpty());
  EXPECT_TRUE(sftp_server().exists(std::string(device) + "/backup_old_d.zip"));

  use("sftp", 22, true);
  // Fails once by default: the next run meets the error, and the one after it deletes the file.
  sftp_server().fail("unlink", "Permission denied");
  r = backup_sync_now("sync_now");
  EXPECT_THAT(r.nicht_synchronisiert, ElementsAre("ERROR: Permission denied"));
  r = backup_sync_now("sync_now");
  EXPECT_THAT(r.synchronisiert, ElementsAre("backup_a_d.zip"));
  EXPECT_THAT(r.nicht_synchronisiert, IsEmpty());
  EXPECT_FALSE(sftp_server().exists(std::string(device) + "/backup_old_d.zip"));
}

TEST_F(BackupSync, AFailedRenameEndsTheRunAndKeepsTheEarlierUploads) {
  archive("backup_a_d.zip", "aaaa");
  archive("backup_b_d.zip", "bbbb");
  sftp_server().posix_rename = false;
  sftp_server().fail("rename", "SFTP rename failed: Failure", 1, 1);  // a's passes, b's fails
  BackupSyncResult r = backup_sync_now("sync_now");
  // An error takes the place of the whole result: a's upload is not listed, although the check
  // below finds it on the server.
  EXPECT_THAT(r.synchronisiert, IsEmpty());
  EXPECT_THAT(r.nicht_synchronisiert, ElementsAre("ERROR: SFTP rename failed: Failure"));
  EXPECT_EQ(sftp_server().nodes[std::string(device) + "/backup_a_d.zip"].content, "aaaa");
  // The content of b arrived, but under its temporary name. The next run has to cope with this
  // leftover, and the following check shows that it does.
  EXPECT_TRUE(sftp_server().exists(std::string(device) + "/backup_b_d.zip.part"));
  r = backup_sync_now("sync_now");
  EXPECT_THAT(r.synchronisiert, ElementsAre("backup_a_d.zip", "backup_b_d.zip"));
}

// A slow server must not hold the main loop for the whole upload.
TEST_F(BackupSync, ARunEndsAfterTwentyMinutesAndTheNextGoesOnWhereItStopped) {
  archive("backup_a_d.zip", "aaaa");
  archive("backup_b_d.zip", "bbbb");
  archive("backup_c_d.zip", "cccc");
  struct Case {
    const char* protocol;
    int port;
    const char* transfer;
  };
  for (const Case& c : {Case{"sftp", 22, "write"}, Case{"ftp", 21, "STOR"}}) {
    SCOPED_TRACE(c.protocol);
    use(c.protocol, c.port);
    FakeRemoteServer& server = c.port == 22 ? sftp_server() : ftp_server();
    // The root folder as an empty directory with time 0; a run over FTP needs it to be there.
    server.nodes["/Damvex-Backup"] = {true, {}, 0};
    // The limit is 1200 seconds: after a the clock stands at 700, after b at 1400, so c is not
    // begun. The second run has just c left and ends at 700, within the limit.
    server.on_operation = [&](const std::string& operation) {
      if (operation == c.transfer) {
        root.clock().advance(700);  // each archive takes over eleven minutes
      }
    };
    BackupSyncResult r = backup_sync_now("sync_now");
    EXPECT_THAT(r.synchronisiert, IsEmpty());
    EXPECT_THAT(r.nicht_synchronisiert,
                ElementsAre("ERROR: Synchronisation nach 20 Minuten abgebrochen; die naechste Sicherung setzt sie fort"));
    EXPECT_TRUE(server.exists(std::string(device) + "/backup_b_d.zip"));
    EXPECT_FALSE(server.exists(std::string(device) + "/backup_c_d.zip"));
    r = backup_sync_now("sync_now");
    EXPECT_THAT(r.synchronisiert, ElementsAre("backup_a_d.zip", "backup_b_d.zip", "backup_c_d.zip"));
    EXPECT_THAT(r.nicht_synchronisiert, IsEmpty());
    // The hook refers to this iteration's variables, while the server lives on; it has to go
    // before they do.
    server.on_operation = nullptr;
  }
}

TEST_F(BackupSync, ErrorsAreSingleEntriesWithoutThePassword) {
  struct Case {
    std::string protocol;
    std::string expected;
  };
  sftp_server().refuse_connect = "Host-Schluessel nicht bekannt: server key not listed";
  archive("backup_a_d.zip", "aaaa");
  for (const Case& c : std::vector<Case>{{"scp", "ERROR: Unbekanntes PROTOCOL 'scp'"},
                                         {"sftp", "ERROR: Host-Schluessel nicht bekannt: server key not listed"},
                                         {"ftp", "ERROR: Connection refused"}}) {
    // No server has been set up at port 2121, hence the refused connection.
    use(c.protocol, c.protocol == "ftp" ? 2121 : 22);
    const BackupSyncResult r = backup_sync_now("sync_now");
    EXPECT_THAT(r.synchronisiert, IsEmpty());
    EXPECT_THAT(r.nicht_synchronisiert, ElementsAre(c.expected));
  }
  // The settings still point at the refusing FTP port, yet the missing folder is what gets
  // reported: the local side is checked before a connection is made.
  std::filesystem::remove_all(verzeichnis_backup_repository());
  EXPECT_THAT(backup_sync_now("sync_now").nicht_synchronisiert,
              ElementsAre("ERROR: Lokales Verzeichnis nicht gefunden: " + verzeichnis_backup_repository()));
}

TEST_F(BackupSync, OverFtpWithMlsdTheCopiesKeepTheLocalTimeAndDeletionWorks) {
  archive("backup_a_d.zip", "aaaa");
  archive("sub/backup_b_w.zip", "bb");
  // Placing the file also brings the root folder into being. It lies beside the device folder,
  // outside the part that is compared and cleaned up.
  ftp_server().put("/Damvex-Backup/keep.txt", "x", 1);
  ftp_server().put(std::string(device) + "/backup_old_d.zip", "old", 5);
  // Far behind the archives' time: copies stamped by the server's clock would look older and be
  // sent again in each run.
  ftp_server().now = 1000;
  use("ftp", 21, true);
  BackupSyncResult r = backup_sync_now("sync_now");
  EXPECT_THAT(r.synchronisiert, ElementsAre("backup_a_d.zip", "sub/backup_b_w.zip"));
  EXPECT_THAT(r.nicht_synchronisiert, IsEmpty());
  EXPECT_EQ(ftp_server().nodes[std::string(device) + "/sub/backup_b_w.zip"].mtime, 1774915147);
  EXPECT_FALSE(ftp_server().exists(std::string(device) + "/backup_old_d.zip"));
  // As many refusals as a needless second upload could need to be noticed; the empty error list
  // shows that no STOR was sent.
  ftp_server().fail("STOR", "552 must not store", 100);
  r = backup_sync_now("sync_now");
  EXPECT_THAT(r.nicht_synchronisiert, IsEmpty());
}

TEST_F(BackupSync, AnFtpServerWithoutMlsdAndSizeUploadsEveryRun) {
  archive("backup_a_d.zip", "aaaa");
  archive("sub/backup_b_w.zip", "bb");
  ftp_server().mlsd = false;
  ftp_server().size = false;
  ftp_server().put("/Damvex-Backup/keep.txt", "x", 1);
  use("ftp", 21);
  for (int run = 0; run < 2; ++run) {
    const BackupSyncResult r = backup_sync_now("sync_now");
    EXPECT_THAT(r.synchronisiert, IsEmpty());
    EXPECT_THAT(r.nicht_synchronisiert, ElementsAre("UPLOAD_NEEDED: backup_a_d.zip", "UPLOAD_NEEDED: sub/backup_b_w.zip"));
  }
  // The earlier runs did deliver the archives, so once sizes can be asked for, 4 and 2 bytes match
  // and both count as in step.
  ftp_server().size = true;
  EXPECT_THAT(backup_sync_now("sync_now").synchronisiert, ElementsAre("backup_a_d.zip", "sub/backup_b_w.zip"));
}

TEST_F(BackupSync, FtpReplyCodesDecideWhetherTheRunGoesOn) {
  archive("backup_a_d.zip", "aaaa");
  use("ftp", 21);
  ftp_server();
  struct Case {
    std::string operation;
    std::string reply;
    int times;
    std::string expected;  // empty: in step
  };
  // A 550 to MKD is passed over, while a 553 ends the run. A refused RNTO is tried once more, so
  // one failure is survived and two are not. A refused STOR ends the run at once.
  for (const Case& c : std::vector<Case>{
           {"MKD", "550 Create directory operation failed.", 1, ""},
           {"MKD", "553 Not allowed.", 1, "ERROR: 553 Not allowed."},
           {"RNTO", "553 Rename failed.", 1, ""},
           {"RNTO", "553 Rename failed.", 2, "ERROR: 553 Rename failed."},
           {"STOR", "452 Disk full.", 1, "ERROR: 452 Disk full."},
       }) {
    // Each row needs an empty server: an archive left by the row before would be in step, and the
    // operation under test would not happen. Failures that were not used up must not reach the
    // next row either.
    ftp_server().nodes.clear();
    ftp_server().nodes["/"] = {true, {}, 0};
    ftp_server().put("/Damvex-Backup/keep.txt", "x", 1);
    ftp_server().failures.clear();
    ftp_server().fail(c.operation, c.reply, c.times);
    const BackupSyncResult r = backup_sync_now("sync_now");
    if (c.expected.empty()) {
      EXPECT_THAT(r.synchronisiert, ElementsAre("backup_a_d.zip")) << c.operation << c.times;
    } else {
      EXPECT_THAT(r.nicht_synchronisiert, ElementsAre(c.expected)) << c.operation << c.times;
    }
  }
  // The nodes are keyed by full path and erased one by one, since removing a folder's entry leaves
  // those below it.
  ftp_server().nodes.erase("/Damvex-Backup/keep.txt");
  ftp_server().nodes.erase("/Damvex-Backup");
  ftp_server().nodes.erase(std::string(device));
  ftp_server().nodes.erase(std::string(device) + "/backup_a_d.zip");
  ftp_server().failures.clear();
  EXPECT_THAT(backup_sync_now("sync_now").nicht_synchronisiert, ElementsAre("ERROR: 550 Failed to change directory."));
}

TEST_F(BackupSync, AFolderChainDeeperThanTheLimitEndsTheRunWithTheDepthError) {
  archive("backup_a_d.zip", "aaaa");
  std::string deep = device;
  // Two levels beyond the limit, counted from the device folder.
  for (int i = 0; i < backup_index_max_depth + 2; ++i) {
    deep += "/d";
  }
  // The MLSD index and the NLST walk go down the tree in different ways, so each has to keep the
  // limit; the SFTP index is tried in the same pass.
  for (const bool mlsd : {true, false}) {
    ftp_server().mlsd = mlsd;
    ftp_server().put(deep + "/x.zip", "x", 1);
    use("ftp", 21);
    const BackupSyncResult r = backup_sync_now("sync_now");
    ASSERT_EQ(r.nicht_synchronisiert.size(), 1U) << mlsd;
    EXPECT_THAT(r.nicht_synchronisiert[0], HasSubstr("ERROR: Verzeichnistiefe ueberschritten: ")) << mlsd;
    sftp_server().put(deep + "/x.zip", "x", 1);
    use("sftp", 22);
    EXPECT_THAT(backup_sync_now("sync_now").nicht_synchronisiert[0], HasSubstr("ERROR: Verzeichnistiefe ueberschritten: "));
  }
}

}  // namespace
}  // namespace damvex
