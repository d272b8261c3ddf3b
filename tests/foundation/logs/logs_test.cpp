/*
 * Drives the journal, boot, update, backup, verbose, error and SFTP client logs through their own
 * calls, then compares the files, the captured standard output and the recorded commands and owner
 * changes. The fixture fixes the time twice, as published clock values and as the clock of the
 * test root, so whole lines can be written out as expectations. Device paths such as
 * /var/www/html/update.log are mapped below that root, where a test can make opens or renames fail
 * or take away the free space. Output modes such as interactive_session or verbose_log_flag are
 * shared variables, which a test sets before the call that depends on them.
 */
#include "foundation/logs/logs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/logs/clock_values.hpp"
#include "foundation/text/session_facts.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "support/temp_root.hpp"
#include "support/text_count.hpp"
#include "support/checked.hpp"

namespace damvex {

// Writers of every kind of function, for the caller tag that `std::source_location` gives.
void verbose_from_free_function() { attach_verboselog("frei"); }

// A const member and a static one: the tag expected for each is the bare method name, without
// class, return type or qualifiers.
struct VerboseWriter {
  void member() const { attach_verboselog("Methode"); }
  static void static_member() { attach_verboselog("statisch"); }
};

// The compiler's name for an instantiation may carry its template arguments. The expected tag is
// still just verbose_from_template.
template <class T>
void verbose_from_template(T value) {
  attach_verboselog("Vorlage " + std::to_string(value));
}

// Here the class is the template and the method is not; the test uses double and expects the tag
// "put".
template <class T>
struct VerboseBox {
  void put() { attach_verboselog("Box"); }
};

void verbose_from_lambda() {
  // The log call sits in the closure's call operator, yet the expected tag names the enclosing
  // function, verbose_from_lambda.
  auto inner = [](int n) { attach_verboselog("Lambda " + std::to_string(n)); };
  inner(1);
}

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The same moment as the clock set in the fixture, in the form the file logs use. It is a plain
// pointer, so it has to become a std::string before another literal can be added to it.
constexpr const char* stamp = "15.12.2026 10:00:00";

// Shared ground for the log tests: a fixed time and helpers that translate names into paths and
// files into lists of lines.
class LogsTest : public testing::RootTest {
 protected:
  // File logs take their stamp from the published values, journal lines take theirs from the
  // root's clock. Both must name the same second, or expectations of the two kinds would drift
  // apart. The fraction .123456 shows up in journal lines as ",123".
  LogsTest() {
    ClockValues v;
    v.lt_jahr = 2026;
    v.lt_monat = 12;
    v.lt_tag = 15;
    v.lt_stunde = 10;
    v.bootlog_zeit_localtime_text = stamp;
    publish_clock_values(v);
    root.clock().set_local("2026-12-15 10:00:00.123456");
  }

  // Gives the mapped path, the form that calls such as truncate_log take as argument. Some notices
  // print this form and others the bare device path, so an expectation has to use the one its
  // message really carries.
  static std::string web(const std::string& name) { return root_path("/var/www/html/" + name); }

  // Splits at line feeds. A final line feed adds no empty entry and a last line without one still
  // counts, so tests that care about the file's exact end compare root.read instead.
  Lines lines_of(const std::string& device_path) const {
    Lines out;
    std::istringstream in(root.read(device_path));
    for (std::string l; std::getline(in, l);) {
      out.push_back(l);
    }
    return out;
  }

  // Both appends fail (an I/O error of the card), while deleting and writing it anew works.
  void break_log(const std::string& name) { root.fs().fail_opens_of(root.path("/var/www/html/" + name), EIO, 2); }

  // Lists the paths of the recorded owner changes in their order. These are kept apart from the
  // commands of root.runner(), so a chown started as a command has to be looked up there.
  Lines chowned_paths() {
    Lines out;
    for (const auto& change : root.owner_changes()) {
      out.push_back(change.path);
    }
    return out;
  }
};

// Held as a std::string so that it can be joined with literals. The same line starts a block in
// the boot log and heads a log that was written anew.
const std::string separator(bootlog_trennstrich);

TEST_F(LogsTest, SeparatorIsALineOf136Dashes) {
  EXPECT_EQ(separator, std::string(136, '-'));
}

// ---- journal ----

TEST_F(LogsTest, JournalLineFormAndLevels) {
  ::testing::internal::CaptureStdout();
  // Without a level the line is marked INFO.
  journalctl_log("Start");
  journalctl_log("kaputt", "ERROR");
  // An unknown level costs no message: a warning quoting the level as it was given comes first,
  // then the message itself as INFO.
  journalctl_log("Hinweis", "notice");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "2026-12-15 10:00:00,123 [INFO] Start\n"
            "2026-12-15 10:00:00,123 [ERROR] kaputt\n"
            "2026-12-15 10:00:00,123 [WARNING] Unbekanntes Log-Level 'notice', benutze INFO.\n"
            "2026-12-15 10:00:00,123 [INFO] Hinweis\n");
}

TEST_F(LogsTest, InteractiveSessionPrintsTheBareMessage) {
  // With this flag set, time and level both drop out, even for a warning.
  interactive_session = true;
  ::testing::internal::CaptureStdout();
  journalctl_log("Status: ok", "warning");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Status: ok\n");
}

TEST_F(LogsTest, OnTheJournalStreamEachLineBeginsWithItsPriority) {
  // The two flags are independent, so a case names both along with the full output expected from
  // the same seven calls.
  struct Case {
    bool journal_stream, interactive;
    std::string want;
  };
  // Output without priorities. The second line of a two-line message stands bare here, with
  // neither time nor level.
  const std::string plain =
      "2026-12-15 10:00:00,123 [DEBUG] fein\n"
      "2026-12-15 10:00:00,123 [INFO] Start\n"
      "2026-12-15 10:00:00,123 [WARNING] knapp\n"
      "2026-12-15 10:00:00,123 [ERROR] kaputt\n"
      "2026-12-15 10:00:00,123 [CRITICAL] Abbruch\n"
      "2026-12-15 10:00:00,123 [WARNING] Unbekanntes Log-Level 'notice', benutze INFO.\n"
      "2026-12-15 10:00:00,123 [INFO] Hinweis\n"
      "2026-12-15 10:00:00,123 [ERROR] Zeile 1\nZeile 2\n";
  // The numbers are the syslog severities that journald reads from a line's start: 7 debug, 6
  // info, 4 warning, 3 error, 2 critical. journald takes each line as an entry of its own, so
  // "Zeile 2" needs its own <3>. With both flags set the interactive form wins and no number
  // appears, but the warning about the unknown level keeps its time and level.
  for (const Case& c : std::vector<Case>{
           {true, false,
            "<7>2026-12-15 10:00:00,123 [DEBUG] fein\n"
            "<6>2026-12-15 10:00:00,123 [INFO] Start\n"
            "<4>2026-12-15 10:00:00,123 [WARNING] knapp\n"
            "<3>2026-12-15 10:00:00,123 [ERROR] kaputt\n"
            "<2>2026-12-15 10:00:00,123 [CRITICAL] Abbruch\n"
            "<4>2026-12-15 10:00:00,123 [WARNING] Unbekanntes Log-Level 'notice', benutze INFO.\n"
            "<6>2026-12-15 10:00:00,123 [INFO] Hinweis\n"
            "<3>2026-12-15 10:00:00,123 [ERROR] Zeile 1\n<3>Zeile 2\n"},
           {false, false, plain},
           {true, true,
            "fein\nStart\nknapp\nkaputt\nAbbruch\n"
            "2026-12-15 10:00:00,123 [WARNING] Unbekanntes Log-Level 'notice', benutze INFO.\n"
            "Hinweis\nZeile 1\nZeile 2\n"},
       }) {
    SCOPED_TRACE(std::to_string(c.journal_stream) + " " + std::to_string(c.interactive));
    journal_stream_stdout = c.journal_stream;
    interactive_session = c.interactive;
    ::testing::internal::CaptureStdout();
    // The levels come in mixed case, "debug", "Warning" and "ERROR", and all are accepted and
    // printed in capitals.
    journalctl_log("fein", "debug");
    journalctl_log("Start");
    journalctl_log("knapp", "Warning");
    journalctl_log("kaputt", "ERROR");
    journalctl_log("Abbruch", "critical");
    journalctl_log("Hinweis", "notice");
    journalctl_log("Zeile 1\nZeile 2", "error");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want);
  }
  // The loop ends with both flags set. Left that way, later journal lines in this process would
  // come out bare.
  journal_stream_stdout = false;
  interactive_session = false;
}

// systemd sets JOURNAL_STREAM to the device and inode number of the stream, joined by a colon. A
// process compares them with its own output to learn whether that still leads to the journal.
TEST_F(LogsTest, TheJournalStreamIsStandardOutputsDeviceAndInode) {
  const std::string file = root.path("/tmp/journal-stream");
  root.write("/tmp/journal-stream", "");
  // An ordinary file serves as the stream, as its device and inode can be read with fstat and the
  // check takes any descriptor.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  // Nothing but the two exact decimal numbers with one colon between them matches. One number off
  // by one, a missing part, a third part, a trailing space or a sign is refused, and so is a
  // 23-digit number, which is beyond 64 bits and must not wrap round to a match.
  for (const auto& [value, want] : std::vector<std::pair<std::string, bool>>{
           {dev + ":" + ino, true},
           {dev + ":" + std::to_string(st.st_ino + 1), false},
           {std::to_string(st.st_dev + 1) + ":" + ino, false},
           {"", false},
           {dev, false},
           {":" + ino, false},
           {dev + ":", false},
           {dev + ":" + ino + ":1", false},
           {dev + ":" + ino + " ", false},
           {"+" + dev + ":" + ino, false},
           {"-1:" + ino, false},
           {"99999999999999999999999:" + ino, false},
       }) {
    EXPECT_EQ(names_journal_stream(value, fd), want) << value;
  }
  ::close(fd);

  // The start reads it against standard output itself.
  ASSERT_EQ(::fstat(STDOUT_FILENO, &st), 0);
  ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  // Compares the variable with descriptor 1 and stores the answer in journal_stream_stdout. The
  // three calls show that an earlier answer is replaced: a match sets the flag, a wrong inode
  // clears it, and an unset variable leaves it cleared.
  settle_journal_stream();
  EXPECT_TRUE(journal_stream_stdout.load());
  ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1)).c_str(), 1);
  settle_journal_stream();
  EXPECT_FALSE(journal_stream_stdout.load());
  ::unsetenv("JOURNAL_STREAM");
  settle_journal_stream();
  EXPECT_FALSE(journal_stream_stdout.load());
}

TEST_F(LogsTest, SetupPreparesTheSftpClientLog) {
  // An old log is put there first, so that its removal by the setup can be seen.
  root.write("/var/log/damvex/sftp.log", "alt\n");
  setup_journalctl_logging();
  EXPECT_TRUE(fs::is_directory(root.path("/var/log/damvex")));
  EXPECT_FALSE(root.exists("/var/log/damvex/sftp.log"));
  auto chown = root.runner().calls_of("chown");
  ASSERT_EQ(chown.size(), 1U);
  // The option -h changes a link itself instead of its target, and -- ends the options, so the
  // path cannot be read as one. There is no recursive option: the command is for the folder alone.
  EXPECT_EQ(chown[0].args(), (Lines{"-h", "pi:pi", "--", root_path("/var/log/damvex/")}));
  // Masking with perms::all leaves the permission bits, which have to be 0755.
  EXPECT_EQ(fs::status(root.path("/var/log/damvex")).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);

  // The level is printed in capitals, whatever case the caller used.
  sftp_client_log("debug", "kex: algorithm chosen");
  sftp_client_log("Warning", "host key changed");
  EXPECT_EQ(lines_of("/var/log/damvex/sftp.log"),
            (Lines{"2026-12-15 10:00:00,123 [DEBUG] kex: algorithm chosen",
                   "2026-12-15 10:00:00,123 [WARNING] host key changed"}));

  root.runner().clear_calls();
  // Emptying leaves a file of length zero in place rather than deleting it, and changes the owner
  // of that one path.
  empty_sftp_client_logfile(dateiname_sftp_client_log());
  EXPECT_EQ(root.read("/var/log/damvex/sftp.log"), "");
  EXPECT_EQ(chowned_paths(), Lines{dateiname_sftp_client_log()});
}

// ---- boot, update and backup logs ----

TEST_F(LogsTest, BootLogLinesAreFoldedAndRemembered) {
  // The second argument, false, leaves out the time stamp, so the separator stands alone on its
  // line as the block cut expects it.
  attach_bootlog(separator, false);
  attach_bootlog("Größe geprüft – café");
  // Folding to plain letters: ö becomes oe, ü becomes ue, ß becomes ss and é becomes e. The dash
  // has no substitute and is dropped, which leaves the two spaces around it side by side.
  EXPECT_EQ(lines_of("/var/www/html/bootlog.log"), (Lines{separator, std::string(stamp) + ": Groesse geprueft  cafe"}));
  // The remembered entry is the finished line, with its stamp and folded text, not the text handed
  // in.
  EXPECT_EQ(last_bootlog_entry.get(), std::string(stamp) + ": Groesse geprueft  cafe");
  EXPECT_TRUE(root.runner().calls().empty());
}

TEST_F(LogsTest, FileLogsBeginWithAColonBeforeTheClockRuns) {
  // Default values carry no time text. The line is written all the same and starts with the colon
  // that would follow the stamp.
  publish_clock_values(ClockValues{});
  attach_bootlog("frueh");
  attach_updatelog("frueh");
  EXPECT_EQ(lines_of("/var/www/html/bootlog.log"), Lines{": frueh"});
  EXPECT_EQ(lines_of("/var/www/html/update.log"), Lines{": [Updatelog]: frueh"});
}

TEST_F(LogsTest, BrokenBootLogIsWrittenAnew) {
  // Two failing opens use up the first append and its second try. The third way, writing the file
  // anew, then succeeds and puts the separator and the notice ahead of the message, so the message
  // is not lost.
  break_log("bootlog.log");
  attach_bootlog("nach dem Fehler");
  const std::string line = std::string(stamp) + ": nach dem Fehler";
  EXPECT_EQ(lines_of("/var/www/html/bootlog.log"),
            (Lines{separator, std::string(stamp) + ": Bootlog nach Systemproblem zurueckgesetzt.", line}));
  // What is remembered is the message, not the notice about the reset written just before it.
  EXPECT_EQ(last_bootlog_entry.get(), line);
  // The handover between the two appends found no file at the name: nothing is chowned by name.
  EXPECT_TRUE(chowned_paths().empty());
  // the failure itself is in the error log
  EXPECT_NE(root.read("/var/www/html/damvex_err.log").find("Type: std::system_error"), std::string::npos);
}

TEST_F(LogsTest, BrokenUpdateAndBackupLogsAreWrittenAnew) {
  // The two logs share one repair and differ in file name and tag, so the tag also appears in the
  // notice, as in "[Updatelog]: Updatelog nach Systemproblem zurueckgesetzt.".
  struct Case {
    void (*attach)(std::string_view);
    std::string file, tag;
  };
  for (const Case& c : {Case{attach_updatelog, "update.log", "Updatelog"}, Case{attach_backuplog, "backup.log", "Backuplog"}}) {
    root.runner().clear_calls();
    break_log(c.file);
    c.attach("Paket geladen");
    const std::string prefix = std::string(stamp) + ": [" + c.tag + "]: ";
    EXPECT_EQ(lines_of("/var/www/html/" + c.file),
              (Lines{separator, prefix + c.tag + " nach Systemproblem zurueckgesetzt.", prefix + "Paket geladen"}));
    EXPECT_TRUE(chowned_paths().empty());
  }
}

// A link planted at a log's name (the web server's user can write the web root) takes no line:
// no handover, no reset that would put a file in its place, and one journal line per log.
TEST_F(LogsTest, ALinkAtALogsNameTakesNoLineAndIsNoCaseForTheRepair) {
  // The links need the real location below the test root. A device path as target would lead to
  // the machine's own file.
  const std::string outside = root.path("/etc/sudoers");
  root.write("/etc/sudoers", "root ALL=(ALL) ALL\n");
  ::testing::internal::CaptureStdout();
  for (const char* name : {"bootlog.log", "update.log", "verbose.log", "damvex_err.log"}) {
    fs::create_symlink(outside, root.path(std::string("/var/www/html/") + name));
  }
  // The second round is there to reveal a notice that is repeated with each call.
  for (int i = 0; i < 2; ++i) {
    attach_bootlog("SSID: evil");
    attach_updatelog("Paket");
    attach_verboselog("Zeile", main_caller);
    try {
      throw std::runtime_error("Fehler");
    } catch (...) {
      attach_exception();
    }
  }
  // The block cut rewrites its file, so it too has to leave a link alone.
  truncate_blocklog(web("bootlog.log"), bootlog_trennstrich);
  const std::string journal = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(root.read("/etc/sudoers"), "root ALL=(ALL) ALL\n");
  for (const char* name : {"bootlog.log", "update.log", "verbose.log", "damvex_err.log"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_symlink(root.path(std::string("/var/www/html/") + name)));
    const std::string notice = "Log " + web(name) + " ist ein Link oder keine regulaere Datei: nicht beschrieben";
    // Searching again from one place further on proves that the notice occurs once. Were it
    // missing, npos + 1 would be 0 and the second search would just start from the beginning.
    const std::size_t first = journal.find(notice);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(journal.find(notice, first + 1), std::string::npos);
  }
  EXPECT_TRUE(chowned_paths().empty());
  EXPECT_FALSE(root.exists("/var/www/html/update.~log"));
}

// What the web server's user can make at a log's name besides a link: a folder, a FIFO, a socket.
void plant(const std::string& path, std::string_view kind) {
  if (kind == "Verzeichnis") {
    // The inner folder makes the entry non-empty, so a plain remove could not clear it away, and
    // it lets a test see that the contents moved along.
    fs::create_directories(path + "/inhalt");
  } else if (kind == "FIFO") {
    // Opening a FIFO for writing normally waits until a reader comes, so a writer that took it for
    // a file would hang instead of failing. The assertions in this helper end the helper alone,
    // not the test that called it.
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  } else {
    // Binding creates the entry in the file system, and closing the descriptor does not remove it,
    // so the name stays occupied by a socket.
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address holds a path of fixed size. Strictly less leaves one byte for the closing zero,
    // which the zeroed structure already supplies. A test root with a very long path fails here
    // rather than being cut short.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
}

// Each log of the web root with a call that writes a line to it.
struct AttachedLog {
  // A bare file name in the web root, or a full device path if it starts with a slash, as one test
  // adds for the SFTP log.
  const char* name;
  void (*attach)(std::string_view);
};
// Functions with further parameters are wrapped in lambdas, because default arguments are not part
// of a function pointer's type. These lambdas capture nothing, which is what lets them convert to
// the plain pointer. The error log takes no text, so its entry throws the text as an exception and
// records that.
std::vector<AttachedLog> web_root_logs() {
  return {
      {"bootlog.log", [](std::string_view t) { attach_bootlog(t); }},
      {"verbose.log", [](std::string_view t) { attach_verboselog(t, main_caller); }},
      {"update.log", attach_updatelog},
      {"backup.log", attach_backuplog},
      {"damvex_err.log",
       [](std::string_view t) {
         try {
           throw std::runtime_error(std::string(t));
         } catch (...) {
           attach_exception();
         }
       }},
  };
}

// A folder, FIFO or socket planted at a log's name goes aside each time one is found, with one
// boot-log line, and the log starts anew: no exception, no repair, no line lost after it.
TEST_F(LogsTest, AFolderFifoOrSocketAtALogsNameGoesAsideAndTheLogStartsAnew) {
  const std::vector<AttachedLog> logs = web_root_logs();
  // With the flag off no line would reach verbose.log, and the checks for that file would fail.
  verbose_log_flag = true;
  ::testing::internal::CaptureStdout();
  std::string kept_names;
  for (const std::string_view kind : {"Verzeichnis", "FIFO", "Socket"}) {
    for (const AttachedLog& log : logs) {
      SCOPED_TRACE(std::string(log.name) + " " + std::string(kind));
      const std::string device_path = std::string("/var/www/html/") + log.name;
      // Clears the regular file that the round before left at this name. Otherwise the entry could
      // not be planted.
      fs::remove_all(root.path(device_path));
      plant(root.path(device_path), kind);
      // The first line meets the planted entry, the second the new file. Both have to be in it.
      log.attach("Zeile 1");
      log.attach("Zeile 2");
      // symlink_status looks at the entry itself, so a link leading to a regular file would not
      // pass.
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(root.path(device_path))));
      const std::string text = root.read(device_path);
      EXPECT_NE(text.find("Zeile 1"), std::string::npos) << text;
      EXPECT_NE(text.find("Zeile 2"), std::string::npos) << text;
      // The boot log tells it once, naming where the entry went.
      const std::string boot = root.read("/var/www/html/bootlog.log");
      const std::string note = std::string(stamp) + ": " + device_path + " war keine Datei (" + std::string(kind) +
                               "), beiseitegelegt als ";
      // The first and the last place found must be the same, so the note stands there once. Kind
      // and path are part of it, which keeps notes from earlier rounds from matching.
      const std::size_t at = boot.rfind(note);
      ASSERT_NE(at, std::string::npos) << boot;
      EXPECT_EQ(boot.find(note), at) << "told twice";
      const std::size_t from = at + note.size();
      // The new name runs from the end of the note to the end of that line.
      const std::string kept = boot.substr(from, boot.find('\n', from) - from);
      // Just the beginning is compared, for update.log "update_corrupt_20261215_100000". The clock
      // stands still, so the three kinds ask for the same name and the later ones need something
      // more to tell them apart.
      EXPECT_EQ(kept.find(fs::path(log.name).stem().string() + "_corrupt_20261215_100000"), 0U) << kept;
      EXPECT_TRUE(fs::exists(fs::symlink_status(root.path("/var/www/html/" + kept))));
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(root.path("/var/www/html/" + kept))));
      kept_names += kept + " ";
    }
  }
  const std::string journal = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(journal.find("Bootlog nicht beschreibbar"), std::string::npos) << journal;
  // The word would appear after a repair, and the exception type checked next would appear if a
  // failure had been recorded on the way.
  EXPECT_EQ(root.read("/var/www/html/bootlog.log").find("zurueckgesetzt"), std::string::npos);
  EXPECT_EQ(root.read("/var/www/html/damvex_err.log").find("system_error"), std::string::npos);
  EXPECT_TRUE(chowned_paths().empty()) << "a planted entry is no matter of the owner";
}

// A name of a log hard-linked to a root file outside the web root: no line may grow that file, no
// handover may reach it, and no repair may empty it.
TEST_F(LogsTest, AHardLinkAtALogsNameGoesAsideAndTheLinkedFileStaysAsItWas) {
  std::vector<AttachedLog> logs = web_root_logs();
  // This log lies outside the web root, so it is listed by its full device path.
  logs.push_back({"/var/log/damvex/sftp.log", [](std::string_view t) { sftp_client_log("info", t); }});
  verbose_log_flag = true;
  const std::string sealed = root.path("/etc/damvex/installation.conf");
  root.write("/etc/damvex/installation.conf", "update_url=https://example.invalid/\n");
  ::chmod(sealed.c_str(), 0600);
  // Inode, size and mode as they were at the start, to be compared once all logs have been
  // written.
  struct stat before {};
  ASSERT_EQ(::stat(sealed.c_str(), &before), 0);
  fs::create_directories(root.path("/var/log/damvex"));
  // All names are linked before the first line is written. The note about a name moved aside goes
  // to the boot log, whose own name is linked at that time too, unless its turn has already come.
  for (const AttachedLog& log : logs) {
    const std::string device_path = log.name[0] == '/' ? log.name : std::string("/var/www/html/") + log.name;
    fs::remove(root.path(device_path));
    ASSERT_EQ(::link(sealed.c_str(), root.path(device_path).c_str()), 0) << log.name;
  }
  for (const AttachedLog& log : logs) {
    SCOPED_TRACE(log.name);
    const std::string device_path = log.name[0] == '/' ? log.name : std::string("/var/www/html/") + log.name;
    log.attach("Zeile 1");
    log.attach("Zeile 2");
    struct stat st {};
    ASSERT_EQ(::lstat(root.path(device_path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // One link means that the log now has an inode of its own and shares nothing with the other
    // file.
    EXPECT_EQ(st.st_nlink, 1U);
    const std::string text = root.read(device_path);
    EXPECT_NE(text.find("Zeile 2"), std::string::npos) << text;
    // Told once, naming where the name went.
    const std::string boot = root.read("/var/www/html/bootlog.log");
    const std::string note = device_path + " war ein harter Link (";
    ASSERT_NE(boot.find(note), std::string::npos) << boot;
    EXPECT_EQ(boot.find(note), boot.rfind(note)) << "told twice";
  }
  // The emptied SFTP log too starts afresh rather than emptying what its name was linked to.
  fs::remove(root.path("/var/log/damvex/sftp.log"));
  // Linked a second time, because the loop above has already replaced this name with a fresh file.
  ASSERT_EQ(::link(sealed.c_str(), root.path("/var/log/damvex/sftp.log").c_str()), 0);
  empty_sftp_client_logfile(dateiname_sftp_client_log());
  struct stat after {};
  ASSERT_EQ(::stat(sealed.c_str(), &after), 0);
  EXPECT_EQ(root.read("/etc/damvex/installation.conf"), "update_url=https://example.invalid/\n");
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // Every name went aside; the file's links are those names and the file itself.
  EXPECT_EQ(after.st_nlink, 1U + logs.size() + 1U);
  for (const auto& change : root.owner_changes()) {
    struct stat changed {};
    // Compares inodes instead of paths, since a change made through any other name would hit the
    // same file. Paths that no longer exist are passed over.
    if (::stat(change.path.c_str(), &changed) == 0) {
      EXPECT_NE(changed.st_ino, before.st_ino) << change.path;
    }
  }
}

// Where the entry cannot be moved, the log takes no line, and the journal says so once per start.
TEST_F(LogsTest, AFolderThatCannotBeMovedAsideIsToldOncePerStart) {
  fs::create_directories(root.path("/var/www/html/update.log/inhalt"));
  // The target can be named in advance because the time is fixed. The rename to just this name
  // fails as busy, so the folder has to stay where it is.
  root.fs().fail_rename_to(web("update_corrupt_20261215_100000.log"), EBUSY);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    attach_updatelog("Paket");
  }
  const std::string journal = ::testing::internal::GetCapturedStdout();
  const std::string notice = "/var/www/html/update.log ist keine Datei (Verzeichnis) und nicht beiseitezulegen";
  ASSERT_NE(journal.find(notice), std::string::npos) << journal;
  EXPECT_EQ(journal.find(notice), journal.rfind(notice)) << journal;
  // Recorded exceptions go to the journal as CRITICAL. The refused move must not become one, nor
  // start a boot log or an error log.
  EXPECT_EQ(journal.find("CRITICAL"), std::string::npos) << journal;
  EXPECT_TRUE(fs::is_directory(root.path("/var/www/html/update.log/inhalt")));
  EXPECT_FALSE(root.exists("/var/www/html/bootlog.log"));
  EXPECT_FALSE(root.exists("/var/www/html/damvex_err.log"));

  // Once the way is free, the next line moves it.
  root.fs().fail_rename_to(web("update_corrupt_20261215_100000.log"), 0);
  // The earlier failures are not held against the log: each append tries the move again, and this
  // time it works, contents included.
  attach_updatelog("wieder");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root.path("/var/www/html/update.log"))));
  EXPECT_TRUE(fs::is_directory(root.path("/var/www/html/update_corrupt_20261215_100000.log/inhalt")));
}

TEST_F(LogsTest, UpdateLogKeepsItsLast200Lines) {
  std::string content;
  // The file starts exactly at its limit. The new line makes 201, so one has to go, and "alt 1" is
  // the oldest.
  for (int i = 1; i <= 200; ++i) {
    content += "alt " + std::to_string(i) + "\n";
  }
  root.write("/var/www/html/update.log", content);
  attach_updatelog("neu");
  const Lines lines = lines_of("/var/www/html/update.log");
  ASSERT_EQ(lines.size(), 200U);
  EXPECT_EQ(lines.front(), "alt 2");
  EXPECT_EQ(lines.back(), std::string(stamp) + ": [Updatelog]: neu");
  // The work file of the cut has been renamed over the log, so none is left behind.
  EXPECT_FALSE(root.exists("/var/www/html/update.~log"));
}

// A full card is no broken log: cutting or resetting it would throw its history away for a
// repair line. It takes no line until space returns, and the journal says so once.
TEST_F(LogsTest, OnAFullCardALogKeepsItsLinesAndGoesOnWhenSpaceReturns) {
  std::string two_hundred;
  // Built from the limit itself, so that the next line calls for a cut. The full card then meets
  // the cut as well as the append.
  for (int i = 1; i <= max_zeilen_updatelog; ++i) {
    two_hundred += "alt " + std::to_string(i) + "\n";
  }
  struct Case {
    const char* file;
    std::string before;
    void (*attach)(std::string_view);
  };
  const Case cases[] = {
      {"bootlog.log", "alt\n", [](std::string_view t) { attach_bootlog(t); }},
      {"verbose.log", "alt\n", [](std::string_view t) { attach_verboselog(t); }},
      {"update.log", two_hundred, attach_updatelog},
      {"backup.log", "alt\n", attach_backuplog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string device_path = std::string("/var/www/html/") + c.file;
    root.write(device_path, c.before);
    root.fs().set_no_space(true);
    ::testing::internal::CaptureStdout();
    // Two calls on the full card: the file must stay the same to the byte and the notice must come
    // once, not twice.
    c.attach("voll 1");
    c.attach("voll 2");
    const std::string journal = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(root.read(device_path), c.before);
    const std::string notice = "kein Speicherplatz frei: " + web(c.file) + " wird nicht weitergeschrieben";
    // Equal positions alone would also hold if the notice were missing, since both would then be
    // npos. The next check rules that out.
    EXPECT_EQ(journal.find(notice), journal.rfind(notice)) << journal;
    EXPECT_NE(journal.find(notice), std::string::npos) << journal;
    EXPECT_FALSE(root.exists("/var/www/html/update.~log"));

    root.fs().set_no_space(false);
    c.attach("wieder Platz");
    const Lines lines = lines_of(device_path);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("wieder Platz"), std::string::npos) << lines.back();
    // The first four characters are enough to show that the old contents survived. A longer piece
    // would fail for update.log, where "alt 1" is rightly cut off by the new line.
    EXPECT_NE(root.read(device_path).find(c.before.substr(0, 4)), std::string::npos);
  }
  EXPECT_TRUE(chowned_paths().empty()) << "a full card is no matter of the owner";
}

TEST_F(LogsTest, TwoWritersOfTheUpdateLogLoseNoLine) {
  // Twice 60 lines make 120, below the limit of 200, so no cut may take a line away and any gap
  // would be a lost write.
  auto writer = [](const std::string& who) {
    for (int i = 0; i < 60; ++i) {
      attach_updatelog(who + " " + std::to_string(i));
    }
  };
  std::jthread a(writer, "a");
  std::jthread b(writer, "b");
  // Both writers have to be finished before the file is read, or the count could miss lines still
  // to come.
  a.join();
  b.join();
  const Lines lines = lines_of("/var/www/html/update.log");
  EXPECT_EQ(lines.size(), 120U);
  // A reset caused by the two writers meeting would leave this word behind, even if the count
  // happened to fit.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("zurueckgesetzt"), std::string::npos) << l;
  }
  for (const char* who : {"a", "b"}) {
    for (int i = 0; i < 60; ++i) {
      const std::string want = std::string(stamp) + ": [Updatelog]: " + who + " " + std::to_string(i);
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    }
  }
}

TEST_F(LogsTest, TruncateLogThroughItsTemporary) {
  // missing: nothing happens
  truncate_log(web("fehlt.log"), 2);
  EXPECT_FALSE(root.exists("/var/www/html/fehlt.log"));
  // undecodable bytes are dropped; a last line without line end counts
  root.write("/var/www/html/notes", "1\n2\xff\n3\n4");
  // Of four lines the last three stay. The byte 0xff is no valid UTF-8 and disappears, leaving
  // "2", and the final "4" gains the line feed it lacked.
  truncate_log(web("notes"), 3);
  EXPECT_EQ(root.read("/var/www/html/notes"), "2\n3\n4\n");
  // a failed move resets the log and leaves the temporary beside it
  root.write("/var/www/html/update.log", "1\n2\n");
  // The work file is written in full, but the rename that should put it in place fails. The log is
  // then reset, with unstamped lines since truncate_log adds none, and the cut text "2" remains in
  // the work file.
  root.fs().fail_rename_to(web("update.log"), EIO);
  truncate_log(web("update.log"), 1);
  root.fs().fail_rename_to(web("update.log"), 0);
  EXPECT_EQ(lines_of("/var/www/html/update.log"), (Lines{separator, "Log nach Systemproblem zurueckgesetzt.", separator}));
  EXPECT_EQ(root.read("/var/www/html/update.~log"), "2\n");
  // The error log carries the system's own words for the failure, so the expected text is taken
  // from strerror.
  EXPECT_NE(root.read("/var/www/html/damvex_err.log").find(std::strerror(EIO)), std::string::npos);
  // The cut is put in place by a rename, never by a command.
  EXPECT_TRUE(root.runner().calls_of("mv").empty());
}

TEST_F(LogsTest, BlockCutKeepsTheLastStartAndClearsTheOtherLogs) {
  root.write("/var/www/html/bootlog.log",
             separator + "\nStart 1\n" + separator + "\nStart 2\nx\n" + separator + "\nStart 3\n" + stamp + ": y\n");
  root.write("/var/www/html/damvex_err.log", "Fehler\n");
  // Filled beforehand so that the check at the end can see it emptied. Deleting the error log must
  // also forget the entry remembered from it.
  last_programmerrorlog_entry.set("Fehler");
  for (const char* f : {"verbose.log", "verbose_000.log", "verbose_017.log"}) {
    root.write(std::string("/var/www/html/") + f, "v\n");
  }
  // Keeps everything from the last separator on, so "Start 3" and its line stay and two blocks go.
  // Having found a block, it also deletes the error log, the verbose log and the numbered verbose
  // copies.
  truncate_blocklog(dateiname_bootlog(), bootlog_trennstrich);
  EXPECT_EQ(lines_of("/var/www/html/bootlog.log"), (Lines{separator, "Start 3", std::string(stamp) + ": y"}));
  for (const char* f : {"damvex_err.log", "verbose.log", "verbose_000.log", "verbose_017.log"}) {
    EXPECT_FALSE(root.exists(std::string("/var/www/html/") + f)) << f;
  }
  EXPECT_EQ(last_programmerrorlog_entry.get(), "");
}

// What the web server's user can plant at the name of a cut's work file: it goes aside with one
// boot-log line and the cut goes on as without it, the block cut keeping the last start with that
// line in it.
TEST_F(LogsTest, AnEntryPlantedAtACutsWorkFileGoesAsideAndTheCutKeepsWhatItKeeps) {
  for (const std::string_view kind : {"Verzeichnis", "FIFO", "Socket"}) {
    SCOPED_TRACE(std::string(kind));
    root.write("/var/www/html/bootlog.log", separator + "\nStart 1\n" + separator + "\nStart 2\n" + stamp + ": y\n");
    root.write("/var/www/html/update.log", "1\n2\n3\n");
    for (const char* work : {"bootlog.~log", "update.~log"}) {
      fs::remove_all(root.path(std::string("/var/www/html/") + work));
      plant(web(work), kind);
    }
    // The boot log is cut first. The cut of the update log then moves its own work file aside and
    // adds another line to the boot log, so that file goes on growing after its own cut.
    truncate_blocklog(dateiname_bootlog(), bootlog_trennstrich);
    truncate_log(web("update.log"), 2);
    const Lines boot = lines_of("/var/www/html/bootlog.log");
    ASSERT_GE(boot.size(), 3U);
    // Three lines are compared because the notes about the moved entries follow them.
    EXPECT_EQ(Lines(boot.begin(), boot.begin() + 3), (Lines{separator, "Start 2", std::string(stamp) + ": y"}));
    EXPECT_EQ(lines_of("/var/www/html/update.log"), (Lines{"2", "3"}));
    const std::string text = root.read("/var/www/html/bootlog.log");
    for (const char* work : {"bootlog.~log", "update.~log"}) {
      const std::string note =
          "/var/www/html/" + std::string(work) + " war keine Datei (" + std::string(kind) + "), beiseitegelegt als ";
      // Both notes are in the boot log, even the one about the boot log's own work file, written
      // while that log was being cut.
      EXPECT_EQ(testing::count_of(text, note), 1U) << text;
      EXPECT_FALSE(root.exists(std::string("/var/www/html/") + work));
    }
    // Clears the entries moved aside, so that the next kind finds the same names free.
    for (const auto& e : fs::directory_iterator(root.path("/var/www/html"))) {
      if (e.path().filename().string().find("_corrupt_") != std::string::npos) {
        fs::remove_all(e.path());
      }
    }
  }
}

TEST_F(LogsTest, BlockCutWithoutSeparatorChangesNothing) {
  root.write("/var/www/html/bootlog.log", "ohne Block\n");
  root.write("/var/www/html/damvex_err.log", "Fehler\n");
  root.write("/var/www/html/verbose.log", "v\n");
  // Without a separator there is no last start to keep, so the cut stops before touching anything,
  // and the other logs are not deleted either. A missing file ends the same way.
  truncate_blocklog(dateiname_bootlog(), bootlog_trennstrich);
  truncate_blocklog(web("fehlt.log"), bootlog_trennstrich);
  EXPECT_EQ(root.read("/var/www/html/bootlog.log"), "ohne Block\n");
  EXPECT_TRUE(root.exists("/var/www/html/damvex_err.log"));
  EXPECT_TRUE(root.exists("/var/www/html/verbose.log"));
}

// ---- numbered copies ----

TEST_F(LogsTest, NumberedCopies) {
  // A missing file is reported in the returned text, not by an exception.
  EXPECT_EQ(rename_current_logfile(web("verbose.log")),
            "Datei " + web("verbose.log") + " existiert nicht \u2013 nichts umbenannt");
  root.write("/var/www/html/verbose.log", "jetzt");
  root.write("/var/www/html/verbose_000.log", "0");
  root.write("/var/www/html/verbose_001.log", "1");
  // Takes the first free number: 000 and 001 exist, so the file becomes 002. The text returned
  // names both paths.
  EXPECT_EQ(rename_current_logfile(web("verbose.log")),
            "Datei " + web("verbose.log") + " nach " + web("verbose_002.log") + " umbenannt");
  EXPECT_EQ(root.read("/var/www/html/verbose_002.log"), "jetzt");
  EXPECT_FALSE(root.exists("/var/www/html/verbose.log"));

  root.write("/var/www/html/verbose.log", "neu");
  root.write("/var/www/html/verbose_notes.txt", "bleibt");
  // Deletes the log and its numbered copies. A name that merely starts alike, such as
  // verbose_notes.txt, has no number and stays.
  delete_all_logfiles(web("verbose.log"));
  for (const char* f : {"verbose.log", "verbose_000.log", "verbose_001.log", "verbose_002.log"}) {
    EXPECT_FALSE(root.exists(std::string("/var/www/html/") + f)) << f;
  }
  EXPECT_TRUE(root.exists("/var/www/html/verbose_notes.txt"));
}

// ---- verbose log ----

TEST_F(LogsTest, VerboseLogIsWrittenOnlyWhenSwitchedOn) {
  verbose_log_flag = false;
  attach_verboselog("aus");
  EXPECT_FALSE(root.exists("/var/www/html/verbose.log"));
  verbose_log_flag = true;
  // Besides the folding of umlauts, < and > turn into single angle quotation marks and a space
  // comes between the bracketed word and its colon. main_caller gives the tag [Main] in place of a
  // function name.
  attach_verboselog("[Action]: Größe <5>", main_caller);
  EXPECT_EQ(lines_of("/var/www/html/verbose.log"), Lines{std::string(stamp) + ": [Main] [Action] : Groesse \u20395\u203a"});
}

TEST_F(LogsTest, CallerTagOfEveryKindOfFunction) {
  verbose_from_free_function();
  VerboseWriter{}.member();
  VerboseWriter::static_member();
  verbose_from_template(7);
  VerboseBox<double>{}.put();
  verbose_from_lambda();
  const std::string s = std::string(stamp) + ": ";
  // Six kinds of function, in the order of the calls above, each reduced to its plain name.
  EXPECT_EQ(lines_of("/var/www/html/verbose.log"),
            (Lines{s + "[verbose_from_free_function] frei", s + "[member] Methode", s + "[static_member] statisch",
                   s + "[verbose_from_template] Vorlage 7", s + "[put] Box", s + "[verbose_from_lambda] Lambda 1"}));
}

TEST_F(LogsTest, AnotherProcessStampsItsOwnLocalTime) {
  // Zero is not the id of the running test, so the writer takes itself for another process and
  // forms the stamp from the local time instead of the published values. The fixture sets both to
  // the same second, so the line looks as usual.
  main_process_pid = 0;
  attach_verboselog("Support", main_caller);
  EXPECT_EQ(lines_of("/var/www/html/verbose.log"), Lines{"15.12.2026 10:00:00: [Main] Support"});
}

TEST_F(LogsTest, VerboseLogMovesAsideAboveItsLimit) {
  // Limit minus one characters and a line feed give exactly the limit. That is not yet above it,
  // so the next line is still added without a move.
  root.write("/var/www/html/verbose.log", std::string(maximum_file_size_verbose_log - 1, 'x') + "\n");
  attach_verboselog("an der Grenze", main_caller);
  EXPECT_FALSE(root.exists("/var/www/html/verbose_000.log"));  // one more byte now

  root.write("/var/www/html/verbose_000.log", "0");
  root.write("/var/www/html/verbose_001.log", "1");
  attach_verboselog("darueber", main_caller);
  // The moved file holds the old contents up to the limit plus the one line added there. The
  // numbers 000 and 001 are taken, so it becomes 002.
  EXPECT_EQ(fs::file_size(root.path("/var/www/html/verbose_002.log")),
            static_cast<std::uintmax_t>(maximum_file_size_verbose_log) + (std::string(stamp) + ": [Main] an der Grenze\n").size());
  // The new file opens with the text that rename_current_logfile returns, stamped but without a
  // caller tag, then comes the line that set off the move.
  EXPECT_EQ(lines_of("/var/www/html/verbose.log"),
            (Lines{std::string(stamp) + ": Datei " + web("verbose.log") + " nach " + web("verbose_002.log") + " umbenannt",
                   std::string(stamp) + ": [Main] darueber"}));
  EXPECT_TRUE(freier_sdcard_speicherplatz);
}

TEST_F(LogsTest, LowSpaceAtARotationStopsTheVerboseLog) {
  // Below the 750,000 kByte that the notice names. One byte above the size limit makes the move
  // due with the very next line, and the low space has its effect there.
  root.fs().set_free_kbytes(700000);
  root.write("/var/www/html/verbose.log", std::string(maximum_file_size_verbose_log + 1, 'x'));
  attach_verboselog("[Action] letzte Zeile", main_caller);
  const std::string notice = "freier Speicherplatz 700,000 kByte liegt unter 750,000 kByte - Protokollierung eingestellt";
  const Lines lines = lines_of("/var/www/html/verbose.log");
  ASSERT_EQ(lines.size(), 3U);
  // The line that set off the move is still written. The notice follows it, with the tags [Main]
  // [Action] here and with the stamp alone in the boot log.
  EXPECT_EQ(lines[1], std::string(stamp) + ": [Main] [Action] letzte Zeile");
  EXPECT_EQ(lines[2], std::string(stamp) + ": [Main] [Action] " + notice);
  EXPECT_EQ(lines_of("/var/www/html/bootlog.log"), Lines{std::string(stamp) + ": " + notice});
  EXPECT_FALSE(freier_sdcard_speicherplatz);

  // With the flag cleared, a further line is dropped silently, so the file keeps its three lines.
  attach_verboselog("danach", main_caller);
  EXPECT_EQ(lines_of("/var/www/html/verbose.log").size(), 3U);
}

TEST_F(LogsTest, BrokenVerboseLogIsWrittenAnewUnfolded) {
  break_log("verbose.log");
  attach_verboselog("Lüfter <an>", main_caller);
  // Written anew, the file starts with an unstamped notice between two separators. The message
  // keeps its ü and its angle brackets here, while an ordinary append would have replaced them.
  EXPECT_EQ(lines_of("/var/www/html/verbose.log"),
            (Lines{separator, "Verboselog nach Systemproblem zurueckgesetzt.", separator,
                   std::string(stamp) + ": [Main] Lüfter <an>"}));
  EXPECT_TRUE(chowned_paths().empty());
}

// ---- error log ----

TEST_F(LogsTest, ExceptionOutsideAHandlerWritesNothing) {
  ::testing::internal::CaptureStdout();
  // No exception is being handled, so there is nothing to record: no file, no journal line, and
  // the remembered entry stays empty.
  attach_exception();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(root.exists("/var/www/html/damvex_err.log"));
  EXPECT_FALSE(root.exists("/var/www/html/verbose.log"));
  EXPECT_EQ(last_programmerrorlog_entry.get(), "");
}

TEST_F(LogsTest, ExceptionRecordsTypeLineAndMessageEverywhere) {
  const std::string when = "Programm-Exception aufgetreten am / um: 15.12.2026 10:00:00; ";
  Lines expected_errlog;
  Lines expected_verbose;

  unsigned error_line = 0;
  try {
    // Has to stand directly above the throw, since it counts one line on. Error brings along the
    // line where it was thrown, and that line is the one recorded.
    error_line = __LINE__ + 1;
    throw Error("Sensor antwortet nicht");
  } catch (...) {
    attach_exception();
  }
  expected_errlog.push_back(when + "Type: damvex::Error; Line number: " + std::to_string(error_line) +
                            "; Message: Sensor antwortet nicht");
  EXPECT_EQ(last_programmerrorlog_entry.get(), expected_errlog.back());
  // Nobody named a caller, so the tag is the method that GoogleTest generates for a test body.
  expected_verbose.push_back(std::string(stamp) + ": [TestBody] Exception damvex::Error in Zeile " +
                             std::to_string(error_line) + " aufgetreten: Sensor antwortet nicht");

  unsigned call_line = 0;
  try {
    throw std::runtime_error("kaputt");
  } catch (const std::exception&) {
    // A std::runtime_error does not know where it was thrown, so the line of the attach_exception
    // call is recorded instead. This too has to stay directly above that call.
    call_line = __LINE__ + 1;
    attach_exception(main_caller);
  }
  expected_errlog.push_back(when + "Type: std::runtime_error; Line number: " + std::to_string(call_line) +
                            "; Message: kaputt");
  expected_verbose.push_back(std::string(stamp) + ": [Main] Exception std::runtime_error in Zeile " +
                             std::to_string(call_line) + " aufgetreten: kaputt");

  ::testing::internal::CaptureStdout();
  try {
    // An int is no std::exception and has no message. The error line therefore ends after the line
    // number with "; ", and the verbose line ends at its colon without a trailing space.
    throw 42;
  } catch (...) {
    call_line = __LINE__ + 1;
    attach_exception();
  }
  const std::string journal = ::testing::internal::GetCapturedStdout();
  expected_errlog.push_back(when + "Type: int; Line number: " + std::to_string(call_line) + "; ");
  expected_verbose.push_back(std::string(stamp) + ": [TestBody] Exception int in Zeile " + std::to_string(call_line) +
                             " aufgetreten:");

  EXPECT_EQ(lines_of("/var/www/html/damvex_err.log"), expected_errlog);
  EXPECT_EQ(lines_of("/var/www/html/verbose.log"), expected_verbose);
  EXPECT_EQ(journal, "2026-12-15 10:00:00,123 [CRITICAL] " + expected_errlog.back() + "\n");
}

TEST_F(LogsTest, ProcessEndIsNoError) {
  try {
    // This type stands for a wanted end of the process that merely travels as an exception, so the
    // error log must not come into being.
    throw ProcessEnded{3};
  } catch (...) {
    attach_exception();
  }
  EXPECT_FALSE(root.exists("/var/www/html/damvex_err.log"));
}

// ---- every thread at once ----

TEST_F(LogsTest, ConcurrentLoggersKeepWholeLines) {
  // One round writes one boot line, one error line with its journal line, and two verbose lines,
  // one direct and one for the exception. Four threads with 40 rounds make 160 lines each for boot
  // log, error log and journal, and 320 for the verbose log.
  constexpr int per_thread = 40;
  auto writer = [](int id) {
    for (int i = 0; i < per_thread; ++i) {
      const std::string text = "t" + std::to_string(id) + " " + std::to_string(i);
      attach_verboselog(text);
      attach_bootlog(text);
      try {
        throw Error(text);
      } catch (...) {
        attach_exception();
      }
    }
  };
  ::testing::internal::CaptureStdout();
  std::vector<std::jthread> threads;
  for (int id = 0; id < 4; ++id) {
    threads.emplace_back(writer, id);
  }
  // Joined before the output is collected and the files are read, so that no thread is still
  // writing.
  for (auto& t : threads) {
    t.join();
  }
  const std::string journal = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 4 * per_thread);
  EXPECT_EQ(lines_of("/var/www/html/bootlog.log").size(), 4U * per_thread);
  EXPECT_EQ(lines_of("/var/www/html/damvex_err.log").size(), 4U * per_thread);
  const Lines verbose = lines_of("/var/www/html/verbose.log");
  // Eight per round number: four threads with two verbose lines each.
  EXPECT_EQ(verbose.size(), 8U * per_thread);
  for (const auto& l : verbose) {
    // Searching backwards from position 0 can match at the start alone. Each line must therefore
    // begin with stamp and tag, which the tail of a torn line would not.
    EXPECT_EQ(l.rfind(std::string(stamp) + ": [", 0), 0U) << l;
  }
}

}  // namespace
}  // namespace damvex
