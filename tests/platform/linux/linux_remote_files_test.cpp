// The FTP client of our own, and the SFTP client's connection, against a scripted server in this
// test: the replies real servers do not give (multi-line texts, refusals, a 227 naming another
// host, a peer that stalls).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_clock.hpp"
#include "platform/linux/linux_remote_files.hpp"
#include "platform/unique_fd.hpp"
#include "support/scripted_ftp_server.hpp"

namespace damvex {
namespace {

using testing::listen_loopback;
using testing::ScriptedFtpServer;
using testing::FtpStep;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The script deliberately mixes the multi-line forms. A reply that opens with "230-" ends only at
// a line starting with "230 " in the first column. A reader that trimmed the indented " 230
// eingerueckt" line would stop there and take "230 angemeldet" as the answer to TYPE I, leaving
// each later reply one step behind.
const std::vector<FtpStep> login_steps = {
    {"", "220-Willkommen\r\n220-zweite Zeile\r\n220 bereit\r\n"},
    {"USER sicherung", "331 Passwort bitte\r\n"},
    {"PASS ", "230-Hallo\r\n 230 eingerueckt, nicht das Ende\r\n230 angemeldet\r\n"},
    {"TYPE I", "200 Binaer\r\n"},
};

// Copies the login script and puts the test's own steps behind it, so the shared constant stays
// unchanged and connect() has used up its part before the first command of the test.
std::vector<FtpStep> after_login(std::vector<FtpStep> more) {
  std::vector<FtpStep> steps = login_steps;
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

class LinuxFtpClientTest : public ::testing::Test {
 protected:
  // The port comes from the running server, so the server has to exist first. The short data limit
  // of 0.4 s keeps the stall test quick; the plus sign in the password has to reach the server
  // unencoded.
  RemoteLogin login_for(const ScriptedFtpServer& server) const {
    RemoteLogin login;
    login.host = "127.0.0.1";
    login.port = server.port();
    login.user = "sicherung";
    login.password = "Geheim+Wort";
    login.connect_timeout_s = 2;
    login.data_timeout_s = 0.4;
    return login;
  }
  // Declared before the client, because members are initialised in this order and the client is
  // built from the clock.
  LinuxClock clock;
  LinuxFtpClient client{clock};
};

// SIZE is refused between two commands that succeed: a 5xx reply comes back as a value, not as an
// exception, and the session stays usable. The MDTM text matches only if the replies before it
// were read to their last line.
TEST_F(LinuxFtpClientTest, MultiLineRepliesAreReadWholeAndTheSessionGoesOn) {
  ScriptedFtpServer server(after_login({
      {"FEAT", "211-Features:\r\n MLSD\r\n MFMT\r\n211 Ende\r\n"},
      {"SIZE a.zip", "502 SIZE nicht bekannt\r\n"},
      {"MDTM a.zip", "213 20260330235907\r\n"},
  }));
  const auto session = client.connect(login_for(server));
  const FtpReply feat = session->command("FEAT");
  EXPECT_EQ(feat.code, 211);
  // The CRLF between lines becomes a single line feed, the last line has none, and the leading
  // spaces of the feature lines are kept.
  EXPECT_EQ(feat.text, "211-Features:\n MLSD\n MFMT\n211 Ende");
  const FtpReply size = session->command("SIZE a.zip");
  EXPECT_TRUE(size.permanent_error());
  EXPECT_EQ(session->command("MDTM a.zip").text, "213 20260330235907");
}

// Covers a listing, an upload and a refused listing over one session. For the two transfers the
// expected code is the closing 226, not the 150 that opens the data connection; the 550 comes
// without a transfer and is returned as it is.
TEST_F(LinuxFtpClientTest, DataGoesToTheControlPeerWhateverThe227ReplyNames) {
  ScriptedFtpServer server(after_login({
      {"MLSD /Damvex-Backup", "150 Liste folgt\r\n", "type=file;size=4; a.zip\r\n", false, "226 fertig\r\n"},
      {"STOR a.zip.part", "150 bereit\r\n", "", true, "226 gespeichert\r\n"},
      {"MLSD /fehlt", "550 Kein Verzeichnis\r\n"},
  }));
  const std::string local = ::testing::TempDir() + "/ftp-upload.bin";
  std::string content(200000, 'x');  // more than one block
  // One differing byte far into the content gives the comparison a position to check as well as a
  // length.
  content[123456] = 'y';
  FILE* f = std::fopen(local.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);

  const auto session = client.connect(login_for(server));
  std::string data;
  EXPECT_EQ(session->list("MLSD /Damvex-Backup", data).code, 226);
  EXPECT_EQ(data, "type=file;size=4; a.zip\r\n");
  EXPECT_EQ(session->store("a.zip.part", local).code, 226);
  EXPECT_EQ(server.stored(), content);
  EXPECT_EQ(session->list("MLSD /fehlt", data).code, 550);
  std::remove(local.c_str());
}

// Each case stops the server at another point: before the greeting, after a command, and after the
// 150 of a listing. In all three the client has to raise RemoteError by its own limit.
TEST_F(LinuxFtpClientTest, AStalledPeerEndsTheStepAfterItsTimeOut) {
  struct Case {
    std::vector<FtpStep> steps;
    bool at_connect;
  };
  for (const Case& c : std::vector<Case>{
           {{{"", "", "", false, "", true}}, true},                // no greeting
           {after_login({{"NOOP", "", "", false, "", true}}), false},  // no reply
           {after_login({{"MLSD /", "150 Liste folgt\r\n", "", false, "", false}, {"", "", "", false, "", true}}),
            false},  // a listing whose data never comes
       }) {
    ScriptedFtpServer server(c.steps);
    RemoteLogin login = login_for(server);
    login.connect_timeout_s = 0.4;
    const auto start = std::chrono::steady_clock::now();
    try {
      const auto session = client.connect(login);
      // Reached only if connect() returned. Without a greeting that is already a failure, and the
      // ASSERT leaves the test.
      ASSERT_FALSE(c.at_connect);
      std::string data;
      // The name of the last scripted step selects the call: "NOOP" waits for a reply, while the
      // empty name of the stalled data step leads to the listing.
      if (c.steps.back().expect == "NOOP") {
        session->command("NOOP");
      } else {
        session->list("MLSD /", data);
      }
      ADD_FAILURE() << "no time-out";
    } catch (const RemoteError& e) {
      EXPECT_THAT(e.what(), HasSubstr("Zeitueberschreitung"));
    }
    // The scripted server would hold the client for good; a few steps of 0.4 s each end it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST_F(LinuxFtpClientTest, ARefusedLoginGivesTheServersReplyAndNeverThePassword) {
  ScriptedFtpServer server({
      {"", "220 bereit\r\n"},
      {"USER sicherung", "331 Passwort bitte\r\n"},
      {"PASS ", "530 Login incorrect.\r\n"},
  });
  try {
    client.connect(login_for(server));
    ADD_FAILURE() << "logged in";
  } catch (const RemoteError& e) {
    EXPECT_STREQ(e.what(), "530 Login incorrect.");
  }
  EXPECT_THAT(server.commands(), ElementsAre("USER sicherung", "PASS Geheim+Wort"));
}

// A line break inside a command would reach the server as two commands, here a second DELE. The
// zero byte is refused too; the explicit length 8 keeps it in the string, which would otherwise
// end after "DELE a". QUIT then shows that the refusals left the session intact.
TEST_F(LinuxFtpClientTest, ACommandWithALineBreakIsRefusedBeforeAnythingIsSent) {
  ScriptedFtpServer server(login_steps);
  const auto session = client.connect(login_for(server));
  EXPECT_THROW(session->command("DELE a.zip\r\nDELE b.zip"), RemoteError);
  EXPECT_THROW(session->command(std::string("DELE a\0b", 8)), RemoteError);
  EXPECT_EQ(session->command("QUIT").code, 221);
  EXPECT_THAT(server.commands(), Not(::testing::Contains(HasSubstr("DELE"))));
}

TEST_F(LinuxFtpClientTest, AHostNameIsLookedUpAndAClosedPortIsAnError) {
  ScriptedFtpServer server(login_steps);
  RemoteLogin login = login_for(server);
  login.host = "localhost";  // through the resolver, not the numeric path
  EXPECT_EQ(client.connect(login)->command("QUIT").code, 221);
  // The port number outlives the listener, which is gone when the inner block ends, so connecting
  // to that port is refused at once and does not run into the time-out.
  int closed = 0;
  { listen_loopback(closed); }
  login.host = "127.0.0.1";
  login.port = closed;
  try {
    client.connect(login);
    ADD_FAILURE() << "connected";
  } catch (const RemoteError& e) {
    EXPECT_THAT(e.what(), HasSubstr("FTP: connect: Connection refused"));
  }
}

// The TCP connection succeeds, but no SSH greeting follows, so the limit has to cover the
// handshake as well. The bound of 20 s is far above the configured 1 s, to leave room for a slow
// machine.
TEST(LinuxSftpClientTest, APeerThatNeverSpeaksEndsTheConnectionAfterItsTimeOut) {
  ScriptedFtpServer silent({{"", "", "", false, "", true}});
  LinuxClock clock;
  LinuxSftpClient client(clock);
  RemoteLogin login;
  login.host = "127.0.0.1";
  login.port = silent.port();
  login.user = "pi";
  login.password = "Geheim+Wort";
  login.connect_timeout_s = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.connect(login), RemoteError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace damvex
