// The synchronisation through the real clients against local servers: OpenSSH's sshd (host-key
// check, replacing, the mtime kept, the password kept out of the logs) and pyftpdlib with and
// without MLSD and SIZE. Each test skips, and says why, where its server cannot run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "controller/panel/clock_thread.hpp"
#include "foundation/device/environment_probes.hpp"
#include "foundation/settings/settings.hpp"
#include "maintenance/backup_archive.hpp"
#include "maintenance/backup_paths.hpp"
#include "maintenance/backup_sync.hpp"
#include "network/network_status.hpp"
#include "platform/linux/linux_clock.hpp"
#include "platform/linux/linux_remote_files.hpp"
#include "platform/platform.hpp"
#include "support/ftp_test_server.hpp"
#include "support/scripted_ftp_server.hpp"
#include "support/ssh_test_server.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace stdfs = std::filesystem;

constexpr const char* password = "Sftp-Geheim+42";

void write_file(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whole seconds, or -1 when stat fails, so a missing file shows up as a failed comparison and not
// as an exception.
std::int64_t mtime_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : -1;
}

// Tells a rewritten file from an untouched one where content and time would be equal: an upload
// goes to a .part file that is then renamed, which puts another inode under the name.
std::int64_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_ino) : -1;
}

// Access and modification time both get the value, with zero nanoseconds, so mtime_of reads back
// exactly the second that was set.
void try_set_mtime(const std::string& path, std::time_t mtime) {
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class BackupSyncServers : public testing::RootTest {
 protected:
  // The host name and the WLAN address give the device folder its name: "damvexpi" and
  // b8:27:eb:aa:bb:0c become damvexpi_B827EBAABB0C, the value of the constant device. The clients
  // are members and so already built when this body hands out their addresses.
  BackupSyncServers() {
    root.write("/proc/sys/kernel/hostname", "damvexpi\n");
    root.write("/sys/class/net/wlan0/address", "b8:27:eb:aa:bb:0c\n");
    wlan_interface.set("wlan0");
    mac_hex.set("dca632000001");
    root.fake().use_sftp_client(&sftp_client);
    root.fake().use_ftp_client(&ftp_client);
  }
  void use(const std::string& protocol, int port, const std::string& user, const std::string& root_folder,
           bool deleting = false) {
    // The switches exist twice, as "ja"/"nein" text and as a flag; both are set together so that
    // they cannot contradict each other.
    change_settings([&](Settings& s) {
      s.backup_host_active = "ja";
      s.backup_host_active_flag = true;
      s.backup_host = "127.0.0.1";
      s.backup_protocol_name = protocol;
      s.backup_protocol_port = port;
      s.backup_username = user;
      // The comparison is exact, so "SFTP" in capitals still gets the SFTP password; the FTP
      // server has a password of its own.
      s.backup_password = protocol == "ftp" ? testing::FtpTestServer::password : password;
      s.backup_root_folder = root_folder;
      s.backup_delete_remote_files = deleting ? "ja" : "nein";
      s.backup_delete_remote_files_flag = deleting;
    });
  }
  // The time is set after the content, since writing would move it to the present. The default
  // 1774915147 is 2026-03-30 23:59:07 UTC. The returned path is the real one below the temporary
  // root.
  std::string archive(const std::string& name, const std::string& content, std::time_t mtime = 1774915147) {
    const std::string device = "/var/www/html/backup/repository/" + name;
    root.write(device, content);
    try_set_mtime(root.path(device), mtime);
    return root.path(device);
  }
  static constexpr const char* device = "damvexpi_B827EBAABB0C";

  // Stays ahead of the two clients: members are initialised in the order of their declaration, and
  // both constructors take this clock.
  LinuxClock real_clock;
  LinuxSftpClient sftp_client{real_clock};
  LinuxFtpClient ftp_client{real_clock};
};

class BackupSyncSftp : public BackupSyncServers {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test meets a null
  // server pointer.
  void SetUp() override {
    if (const auto reason = testing::SshTestServer::unavailable()) {
      GTEST_SKIP() << "no sshd: " << *reason;
    }
    server = std::make_unique<testing::SshTestServer>();
    remote_root = server->folder() + "/Damvex-Backup";
    // The SFTP paths are absolute paths of this machine, which lets the tests open remote_device
    // directly with file functions.
    remote_device = remote_root + "/" + device;
    use("sftp", server->port(), server->user(), remote_root);
    // Enrols the server's key for every test of this fixture; without the line a run ends with the
    // unknown-host-key error. The host-key test overwrites the file case by case.
    root.write("/root/.ssh/known_hosts", server->known_hosts_line() + "\n");
  }
  std::unique_ptr<testing::SshTestServer> server;
  std::string remote_root;
  std::string remote_device;
};

TEST_F(BackupSyncSftp, AFirstRunUploadsAllKeepingTheLocalTimeAndASecondWritesNothing) {
  // Local times a day ahead stand for a server clock a day behind: without the copies keeping the
  // local time every run would upload again.
  const std::time_t ahead = std::time(nullptr) + 86400;
  archive("backup_a_d.zip", "aaaa", ahead);
  archive("sub/backup_b_w.zip", "bb", ahead);
  BackupSyncResult r = backup_sync_now("sync_now");
  EXPECT_THAT(r.synchronisiert, ElementsAre("backup_a_d.zip", "sub/backup_b_w.zip"));
  EXPECT_THAT(r.nicht_synchronisiert, IsEmpty());
  EXPECT_EQ(mtime_of(remote_device + "/sub/backup_b_w.zip"), ahead);
  EXPECT_FALSE(stdfs::exists(remote_device + "/backup_a_d.zip.part"));
  // perms::all covers the nine rwx bits, so set-id and sticky bits drop out before the comparison.
  EXPECT_EQ(stdfs::status(remote_device).permissions() & stdfs::perms::all, stdfs::perms(0750));
  const std::int64_t inode = inode_of(remote_device + "/backup_a_d.zip");

  r = backup_sync_now("sync_now");
  // Archives that were already in step are listed too, so the list equals the first run's although
  // nothing was sent; the inode below is what proves that.
  EXPECT_THAT(r.synchronisiert, ElementsAre("backup_a_d.zip", "sub/backup_b_w.zip"));
  EXPECT_THAT(r.nicht_synchronisiert, IsEmpty());
  EXPECT_EQ(inode_of(remote_device + "/backup_a_d.zip"), inode);  // not written again
}

TEST_F(BackupSyncSftp, AnOlderServerCopyIsReplacedAndRemoteOnlyFilesGoOnlyWhenAllowed) {
  archive("backup_a_d.zip", "neu1", 1774915147);
  stdfs::create_directories(remote_device);
  write_file(remote_device + "/backup_a_d.zip", "alt1");
  // Both copies are four bytes long, so the size cannot give the difference away: the 147 seconds
  // by which the server's copy is older must trigger the replacement.
  try_set_mtime(remote_device + "/backup_a_d.zip", 1774915000);
  write_file(remote_device + "/backup_old_d.zip", "old");
  BackupSyncResult r = backup_sync_now("sync_now");
  EXPECT_THAT(r.synchronisiert, ElementsAre("backup_a_d.zip"));
  EXPECT_THAT(r.nicht_synchronisiert, IsEmpty());
  EXPECT_EQ(read_file(remote_device + "/backup_a_d.zip"), "neu1");
  EXPECT_TRUE(stdfs::exists(remote_device + "/backup_old_d.zip"));

  // Two things change at once: deletion is allowed, and the protocol name comes in capitals, which
  // must be accepted as well.
  use("SFTP", server->port(), server->user(), remote_root, true);
  r = backup_sync_now("sync_now");
  EXPECT_THAT(r.synchronisiert, ElementsAre("backup_a_d.zip"));
  EXPECT_THAT(r.nicht_synchronisiert, IsEmpty());
  EXPECT_FALSE(stdfs::exists(remote_device + "/backup_old_d.zip"));
}

TEST_F(BackupSyncSftp, OnlyAnEnrolledHostKeyPasses) {
  archive("backup_a_d.zip", "aaaa");
  struct Case {
    std::string own;     // root's known hosts
    std::string global;  // the system's
    std::string error;   // empty: passes
  };
  // An empty list means an unknown host; a different key for the host means a changed one,
  // whichever of the two files holds it. The right key in either file is enough. The last row
  // finds the archive already uploaded by the row before and still expects it in the list.
  for (const Case& c : std::vector<Case>{
           {"", "", "ERROR: Host-Schluessel nicht bekannt"},
           {server->other_key_line(), "", "ERROR: Host-Schluessel geaendert"},
           {"", server->other_key_line(), "ERROR: Host-Schluessel geaendert"},
           {"", server->known_hosts_line(), ""},
           {server->known_hosts_line(), "", ""},
       }) {
    // Both files are rewritten for each row, so neither the key from SetUp nor that of an earlier
    // row can decide the outcome.
    root.write("/root/.ssh/known_hosts", c.own.empty() ? "" : c.own + "\n");
    root.write("/etc/ssh/ssh_known_hosts", c.global.empty() ? "" : c.global + "\n");
    const BackupSyncResult r = backup_sync_now("sync_now");
    if (c.error.empty()) {
      EXPECT_THAT(r.synchronisiert, ElementsAre("backup_a_d.zip")) << c.own << c.global;
    } else {
      EXPECT_THAT(r.synchronisiert, IsEmpty());
      ASSERT_EQ(r.nicht_synchronisiert.size(), 1U);
      EXPECT_THAT(r.nicht_synchronisiert[0], HasSubstr(c.error)) << c.own << c.global;
    }
  }
}

TEST_F(BackupSyncSftp, TheBackupRunLogsTheResultAndNoLogHoldsThePassword) {
  root.clock().set_local("2026-03-30 23:59:07");
  // Carries the time just set on the fake clock over into the program's local time before the
  // backup starts.
  update_localtime_pass(platform().clock.wall());
  root.write("/var/www/html/damvex_werte.csv", "1;2;3\n");
  root.write("/var/www/html/damvex_config_json.dat", R"({"config": {}})");  // no archive without settings
  root.write("/var/log/damvex/sftp.log", "alte Zeilen\n");  // the start makes the folder
  // Builds the archive and synchronises it in one call; the count of 1 in the log is this new
  // archive.
  create_backupfile();
  const std::string backup_log = root.read("/var/www/html/backup.log");
  EXPECT_THAT(backup_log, HasSubstr("Anzahl synchronisierter Backup-Dateien auf Server 127.0.0.1: 1"));
  EXPECT_THAT(backup_log, HasSubstr("nicht synchronisierte Backup-Dateien: keine"));
  const std::string sftp_log = root.read("/var/log/damvex/sftp.log");
  EXPECT_THAT(sftp_log, HasSubstr("] "));  // the library's protocol lines
  // The old line must be gone: the run starts the log afresh and does not append to it.
  EXPECT_THAT(sftp_log, Not(HasSubstr("alte Zeilen")));
  EXPECT_THAT(sftp_log, Not(HasSubstr(password)));
  EXPECT_THAT(backup_log, Not(HasSubstr(password)));
  EXPECT_FALSE(stdfs::is_empty(remote_device));
}

class BackupSyncFtp : public BackupSyncServers {
 protected:
  // Checks just whether a server can run. Starting it is left to start(), because each test
  // chooses which commands the server lacks.
  void SetUp() override {
    if (const auto reason = testing::FtpTestServer::unavailable()) {
      GTEST_SKIP() << "no FTP server: " << *reason;
    }
  }
  // A second call replaces the server, and with it the folder, so each pass of a loop begins with
  // an empty remote side. The login names the root as "/Damvex-Backup", while remote_device is the
  // same place as seen on the local disk.
  void start(std::vector<std::string> without, bool deleting = false) {
    server = std::make_unique<testing::FtpTestServer>(std::move(without));
    // The root folder has to exist beforehand; a run does not create it but ends with the server's
    // 550.
    stdfs::create_directory(server->folder() + "/Damvex-Backup");
    remote_device = server->folder() + "/Damvex-Backup/" + device;
    use("ftp", server->port(), testing::FtpTestServer::user, "/Damvex-Backup", deleting);
  }
  std::unique_ptr<testing::FtpTestServer> server;
  std::string remote_device;
};

TEST_F(BackupSyncFtp, WithAndWithoutMlsdAFirstRunUploadsASecondIsInStepAndDeletionWorks) {
  for (const bool mlsd : {true, false}) {
    start(mlsd ? std::vector<std::string>{} : std::vector<std::string>{"MLSD"}, true);
    const std::time_t ahead = std::time(nullptr) + 86400;  // as a server clock a day behind
    archive("backup_a_d.zip", "aaaa", ahead);
    archive("sub/backup_b_w.zip", "bb", ahead);
    stdfs::create_directories(remote_device);
    write_file(remote_device + "/backup_old_d.zip", "old");
    BackupSyncResult r = backup_sync_now("sync_now");
    EXPECT_THAT(r.synchronisiert, ElementsAre("backup_a_d.zip", "sub/backup_b_w.zip")) << mlsd;
    EXPECT_THAT(r.nicht_synchronisiert, IsEmpty()) << mlsd;
    EXPECT_EQ(read_file(remote_device + "/sub/backup_b_w.zip"), "bb");
    EXPECT_EQ(mtime_of(remote_device + "/backup_a_d.zip"), ahead) << mlsd;  // MFMT
    EXPECT_FALSE(stdfs::exists(remote_device + "/backup_old_d.zip")) << mlsd;
    const std::int64_t inode = inode_of(remote_device + "/backup_a_d.zip");
    r = backup_sync_now("sync_now");
    EXPECT_THAT(r.synchronisiert, ElementsAre("backup_a_d.zip", "sub/backup_b_w.zip")) << mlsd;
    EXPECT_THAT(r.nicht_synchronisiert, IsEmpty()) << mlsd;
    EXPECT_EQ(inode_of(remote_device + "/backup_a_d.zip"), inode) << mlsd;
  }
}

// With neither command the server's size stays unknown and cannot match the local one. The archive
// therefore counts as UPLOAD_NEEDED after each run, even though the content check shows that it
// arrived.
TEST_F(BackupSyncFtp, AServerWithoutMlsdAndSizeGetsEveryArchiveEveryRun) {
  start({"MLSD", "SIZE"});
  archive("backup_a_d.zip", "aaaa");
  for (int run = 0; run < 2; ++run) {
    const BackupSyncResult r = backup_sync_now("sync_now");
    EXPECT_THAT(r.synchronisiert, IsEmpty());
    EXPECT_THAT(r.nicht_synchronisiert, ElementsAre("UPLOAD_NEEDED: backup_a_d.zip"));
    EXPECT_EQ(read_file(remote_device + "/backup_a_d.zip"), "aaaa");
  }
}

TEST_F(BackupSyncFtp, AMissingRootFolderAndAWrongPasswordEndTheRunWithTheServersReply) {
  start({});
  archive("backup_a_d.zip", "aaaa");
  change_settings([](Settings& s) { s.backup_root_folder = "/fehlt"; });
  BackupSyncResult r = backup_sync_now("sync_now");
  ASSERT_EQ(r.nicht_synchronisiert.size(), 1U);
  EXPECT_THAT(r.nicht_synchronisiert[0], HasSubstr("ERROR: 550"));
  // Puts the valid root folder back, so that the wrong password alone causes the second error.
  change_settings([](Settings& s) {
    s.backup_root_folder = "/Damvex-Backup";
    s.backup_password = "falsch-Geheim";
  });
  r = backup_sync_now("sync_now");
  ASSERT_EQ(r.nicht_synchronisiert.size(), 1U);
  EXPECT_THAT(r.nicht_synchronisiert[0], HasSubstr("ERROR: 530"));
  EXPECT_THAT(r.nicht_synchronisiert[0], Not(HasSubstr("falsch-Geheim")));
}

TEST(BackupSyncScriptedFtp, ALinkBackUpTheTreeEndsTheNlstWalkWithTheDepthErrorAndGoesBack) {
  using testing::FtpStep;
  // Each step pairs an expected command with its reply; the empty command is the greeting, and
  // NLST adds the listing and the closing reply. The refused MLSD sends the index to the NLST
  // walk, which tries CWD on x to learn that it is a folder. Entering /d/x then yields "/d" from
  // PWD, a folder the walk is already in, so it stops there.
  testing::ScriptedFtpServer server({
      {"", "220 bereit\r\n"},
      {"USER pi", "230 angemeldet\r\n"},
      {"TYPE I", "200 Binaer\r\n"},
      {"MLSD /d", "500 Unbekannter Befehl\r\n"},
      {"PWD", "257 \"/\"\r\n"},
      {"CWD /d", "250 ok\r\n"},
      {"PWD", "257 \"/d\"\r\n"},
      {"NLST", "150 Liste folgt\r\n", "x\r\n", false, "226 fertig\r\n"},
      {"CWD x", "250 ok\r\n"},
      {"CWD /d", "250 ok\r\n"},
      {"CWD /d/x", "250 ok\r\n"},
      {"PWD", "257 \"/d\"\r\n"},  // x links back to /d
      {"CWD /", "250 ok\r\n"},
  });
  LinuxClock clock;
  LinuxFtpClient client(clock);
  RemoteLogin login;
  login.host = "127.0.0.1";
  login.port = server.port();
  login.user = "pi";
  // Short limits, so that a dialogue that departs from the script fails within seconds.
  login.connect_timeout_s = 2;
  login.data_timeout_s = 2;
  const auto session = client.connect(login);
  try {
    _ftp_index(*session, "/d");
    ADD_FAILURE() << "no depth error";
  } catch (const RemoteError& e) {
    EXPECT_STREQ(e.what(), "Verzeichnistiefe ueberschritten: /d");
  }
  // Shows that the session is still usable after the error. QUIT also becomes the last recorded
  // command, which is why the check below looks at the one before it.
  EXPECT_EQ(session->command("QUIT").code, 221);
  const std::vector<std::string> commands = server.commands();
  // Guards the subtraction: size() is unsigned, and with fewer than two commands the index would
  // wrap round.
  ASSERT_GE(commands.size(), 2U);
  EXPECT_EQ(commands[commands.size() - 2], "CWD /");  // back where the index began
}

}  // namespace
}  // namespace damvex
