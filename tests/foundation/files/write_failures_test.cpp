/*
 * Provokes write failures and failing thread rounds, then reads the logs under a temporary root to
 * see what was told. A failure goes in as a thrown exception and comes out as one boot-log line
 * per writer and kind of failure. What has been told is remembered between calls, so each expected
 * count builds on the calls before it and their order matters. A successful write or a round that
 * runs through clears that memory for its writer.
 */
#include "foundation/files/write_failures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/logs/clock_values.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"
#include "support/checked.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using testing::RootTest;

class WriteFailures : public RootTest {
 protected:
  // Boot lines begin with this text, so a fixed value lets the whole line be compared.
  WriteFailures() { publish_clock_values(ClockValues{.bootlog_zeit_localtime_text = "15.12.2026 10:00:00"}); }

  static void fail(std::string_view writer, LostWrite lost, const std::string& what) {
    try {
      throw Error(what);
    } catch (const Error&) {
      // The call gets no message, so the reason can only come from the exception being handled; it
      // has to stay inside the catch block.
      report_write_failure(writer, lost);
    }
  }
  // Before the first report there may be no boot log, which counts as zero lines.
  std::vector<std::string> boot_lines() const {
    return root.exists("/var/www/html/bootlog.log") ? split_lines(root.read("/var/www/html/bootlog.log"))
                                                    : std::vector<std::string>{};
  }
};

// Each kind of write tells what its failure costs: a rewritten file keeps its last whole form, an
// appended line and a mail are lost.
TEST_F(WriteFailures, EachKindOfWriteTellsWhatIsLost) {
  struct Case {
    LostWrite lost;
    const char* writer;
    std::string line;
  };
  const Case cases[] = {
      {LostWrite::rewritten_file, "writefile_dat",
       "writefile_dat: Datei nicht geschrieben, die letzte vollstaendige bleibt erhalten (Read-only file system: "
       "/var/www/html/aktualwerte.tmp)"},
      {LostWrite::appended_line, "Tank-Rohdaten",
       "Tank-Rohdaten: Zeile nicht angehaengt, sie und die folgenden gehen verloren, bis wieder geschrieben werden "
       "kann (Read-only file system: /var/www/html/aktualwerte.tmp)"},
      {LostWrite::queued_mail, "sendmail",
       "sendmail: Mail nicht in die Warteschlange gelegt, sie und die folgenden gehen verloren, bis wieder eine "
       "abgelegt werden kann (Read-only file system: /var/www/html/aktualwerte.tmp)"},
      {LostWrite::thread_round, "wlan_scan_thread",
       "wlan_scan_thread: Durchlauf abgebrochen, der Thread macht mit dem naechsten weiter (Read-only file system: "
       "/var/www/html/aktualwerte.tmp)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    fail(c.writer, c.lost, "Read-only file system: /var/www/html/aktualwerte.tmp");
    // Only the last line is compared, as the lines of the earlier cases stay in the same log.
    EXPECT_EQ(testing::last_of(boot_lines()), "15.12.2026 10:00:00: " + c.line);
  }
}

// Once per writer and kind of failure, whatever file it names; again after the writer wrote.
TEST_F(WriteFailures, AFailureIsToldOnceUntilTheWriterWritesAgain) {
  const auto told = [&] { return boot_lines().size(); };
  for (int minute = 0; minute < 5; ++minute) {
    // Five file names, one reason: messdaten_0 to messdaten_4 must count as the same failure, so
    // the path cannot be part of what is compared.
    fail("writefile_csv", LostWrite::rewritten_file, "No space left on device: /x/messdaten_" + std::to_string(minute));
  }
  EXPECT_EQ(told(), 1U);
  for (int cycle = 0; cycle < 3; ++cycle) {
    // Here the path stands before the reason and changes each time, and it still has to be
    // ignored.
    fail("Tank-Rohdaten", LostWrite::appended_line,
         "Schreiben in /x/cycle_" + std::to_string(cycle) + ".jsonl fehlgeschlagen: No space left on device");
  }
  EXPECT_EQ(told(), 2U);
  // A new reason for a known writer makes three lines, a known reason for a new writer makes four.
  fail("writefile_csv", LostWrite::rewritten_file, "Read-only file system: /x/messdaten_1");
  fail("writefile_leistung", LostWrite::rewritten_file, "No space left on device: /x/y");
  EXPECT_EQ(told(), 4U);
  write_succeeded("writefile_csv");
  fail("writefile_csv", LostWrite::rewritten_file, "No space left on device: /x/messdaten_9");
  // Only writefile_csv was released, so its line is the fifth and writefile_leistung stays silent.
  fail("writefile_leistung", LostWrite::rewritten_file, "No space left on device: /x/y");
  EXPECT_EQ(told(), 5U);
}

// A round of a thread's loop that fails is told once per kind with the thread's verbose line, the
// caller learns it failed and goes on; a round that runs through lets the next failure be told
// again. The end of the process is no failure of a round: it passes on.
TEST_F(WriteFailures, AFailedRoundIsToldOnceAndTheThreadGoesOn) {
  struct Round {
    const char* what;
    std::function<void()> body;
    bool runs_through;
    // Both counts are totals since the start of the test, not lines added by this round.
    std::size_t boot_lines_after;
    std::size_t verbose_lines_after;
  };
  const auto no_space = [] { throw Error("No space left on device: /var/www/html/wlan_scan.json.tmp"); };
  const std::vector<Round> rounds = {
      {"a full card", no_space, false, 1, 1},
      {"the full card again", no_space, false, 1, 1},
      {"a folder in a file's place",
       [] {
         throw std::filesystem::filesystem_error("Is a directory", "/var/www/html/x.tmp",
                                                 std::make_error_code(std::errc::is_a_directory));
       },
       false, 2, 2},
      {"a round that runs through", [] {}, true, 2, 2},
      {"the full card after it", no_space, false, 3, 3},
      {"something else", [] { throw std::runtime_error("Zahl erwartet"); }, false, 4, 4},
  };
  change_settings([](Settings& s) { s.verbose_log_flag_override = true; });
  const auto verbose_lines = [&] {
    std::size_t n = 0;
    for (const std::string& line : split_lines(root.read("/var/www/html/verbose.log"))) {
      n += line.find("[wlan_scan_thread] : exception ") != std::string::npos;
    }
    return n;
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(run_thread_round("wlan_scan_thread", r.body), r.runs_through);
    EXPECT_EQ(boot_lines().size(), r.boot_lines_after);
    EXPECT_EQ(verbose_lines(), r.verbose_lines_after) << root.read("/var/www/html/verbose.log");
  }
  // ProcessEnded has to leave run_thread_round as it came, and the total of four below shows that
  // it adds no boot line.
  EXPECT_THROW(run_thread_round("wlan_scan_thread", [] { throw ProcessEnded{0}; }), ProcessEnded);
  EXPECT_EQ(boot_lines().size(), 4U);
}

}  // namespace
}  // namespace damvex
