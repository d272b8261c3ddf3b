#include "foundation/files/log_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/files/write_failures.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/text/text.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr const char* result_file = "/var/www/html/damvex_searchresult.tmp";

class LogSearchTest : public testing::RootTest {
 protected:
  void SetUp() override {
    root.write("/var/www/html/suche/bootlog.log",
               "Start\n"
               "  Fehler beim Lesen  \r\n"
               "alles gut\r"
               "FEHLER gross\n"
               "Feh\xff" "ler mit kaputtem Byte\n"
               "\xc3\x84rger im Keller\n"
               "[Action]: Neustart\n");
    root.write("/var/www/html/suche/alt/action.log", "Action ohne Klammern\nA\n[Action]: x");
    root.write("/var/www/html/suche/notizen.txt", "Fehler\n");
    root.write("/var/log/damvex/sftp.log", "sftp fehler\n");
    std::filesystem::create_symlink(root.path("/var/log/damvex/sftp.log"), root.path("/var/www/html/suche/sftp.log"));
    std::filesystem::create_directory_symlink(root.path("/var/www/html/suche/alt"),
                                              root.path("/var/www/html/suche/verweis"));
  }

  SearchHits search(std::string_view text, int limit = 100) {
    return search_in_files(root.path("/var/www/html/suche"), "*.log", text, limit);
  }

  // The thread as the web command starts it.
  void run_search(const std::string& text, int limit) {
    damvex_global_search_thread_running = true;
    damvex_global_search_thread(text, limit);
  }

  std::string verbose() const { return root.read("/var/www/html/verbose.log"); }
};

TEST_F(LogSearchTest, FindsTheTextLiterallyInEveryLogFileWhateverItsCase) {
  const SearchHits fehler = search("fehler");
  EXPECT_THAT(fehler.treffer,
              UnorderedElementsAre(
                  Pair("/var/www/html/suche/bootlog.log",
                       ElementsAre("2:Fehler beim Lesen", "4:FEHLER gross", "5:Fehler mit kaputtem Byte")),
                  Pair("/var/www/html/suche/sftp.log", ElementsAre("1:sftp fehler"))));
  EXPECT_THAT(fehler.anzahl, UnorderedElementsAre(Pair("/var/www/html/suche/bootlog.log", 3),
                                                  Pair("/var/www/html/suche/sftp.log", 1)));

  // No regular expression: the brackets are characters of the text.
  EXPECT_THAT(search("[action]").treffer,
              UnorderedElementsAre(Pair("/var/www/html/suche/bootlog.log", ElementsAre("7:[Action]: Neustart")),
                                   Pair("/var/www/html/suche/alt/action.log", ElementsAre("3:[Action]: x"))));
  EXPECT_THAT(search("\xc3\xa4rger").treffer,
              UnorderedElementsAre(Pair("/var/www/html/suche/bootlog.log", ElementsAre("6:\xc3\x84rger im Keller"))));
  EXPECT_THAT(verbose(), HasSubstr("log files found=3"));
}

TEST_F(LogSearchTest, AnEmptyTextSearchesNothing) {
  EXPECT_THAT(search("").treffer, IsEmpty());
  EXPECT_THAT(verbose(), HasSubstr("leerer Suchbegriff -\u203a Abbruch"));
}

TEST_F(LogSearchTest, AFileThatCannotBeReadIsPassedOver) {
  // Reads of the process's own memory file fail at offset 0, also for root.
  std::filesystem::create_symlink("/proc/self/mem", root.path("/var/www/html/suche/kaputt.log"));
  const SearchHits hits = search("fehler");
  EXPECT_EQ(hits.anzahl.at("/var/www/html/suche/bootlog.log"), 3);
  EXPECT_THAT(verbose(), HasSubstr("WARN cannot read " + root.path("/var/www/html/suche/kaputt.log") + ": "));
}

// The web server's user plants a log's name that leads to a queued mail (mode 0600): as a link
// and as a hard link. The result, which that user reads, holds none of the mail's lines; the
// program's own sftp.log link is still searched.
TEST_F(LogSearchTest, APlantedLinkOrHardLinkToASealedFileGivesNoneOfItsLines) {
  root.write("/var/www/html/email.0001", "Subject: Supportanfrage\nGeheim: base64 des Archivs\n");
  ASSERT_EQ(::chmod(root.path("/var/www/html/email.0001").c_str(), 0600), 0);
  std::filesystem::create_symlink(root.path("/var/www/html/email.0001"), root.path("/var/www/html/mails.log"));
  ASSERT_EQ(::link(root.path("/var/www/html/email.0001").c_str(), root.path("/var/www/html/hart.log").c_str()), 0);
  // A link to a log that the search takes anyway is no more than that log.
  std::filesystem::create_symlink(root.path("/var/log/damvex/sftp.log"), root.path("/var/www/html/x.log"));
  std::filesystem::create_symlink(root.path("/var/log/damvex/sftp.log"), root.path("/var/www/html/sftp.log"));
  root.write("/var/log/damvex/sftp.log", "Geheim? nein, sftp\n");

  run_search("Geheim", 10);

  const std::string result = root.read(result_file);
  EXPECT_THAT(result, HasSubstr("\n/var/www/html/sftp.log: 1 von insgesamt 1\n1:Geheim? nein, sftp\n"));
  for (const char* shown : {"base64", "mails.log", "hart.log", "x.log"}) {
    EXPECT_THAT(result, Not(HasSubstr(shown)));
  }
  EXPECT_THAT(verbose(), HasSubstr("WARN cannot read " + root.path("/var/www/html/mails.log") + ": Link wird nicht verfolgt"));
  EXPECT_THAT(verbose(), HasSubstr("WARN cannot read " + root.path("/var/www/html/x.log") + ": Link wird nicht verfolgt"));
  EXPECT_THAT(verbose(), HasSubstr("WARN cannot read " + root.path("/var/www/html/hart.log") + ": harter Link (2 Namen)"));
}

TEST_F(LogSearchTest, TheResultShowsTheKeptHitsPerFileInPathOrder) {
  // The search's own log lines would be hits as well.
  verbose_log_flag = false;
  std::string many;
  for (int i = 1; i <= 10; ++i) {
    many += "Zeile " + std::to_string(i) + " Fehler\n";
  }
  root.write("/var/www/html/a_viele.log", many);
  run_search("Fehler", 3);
  EXPECT_EQ(root.read(result_file),
            "\n/var/www/html/a_viele.log: 3 von insgesamt 10\n"
            "1:Zeile 1 Fehler\n"
            "2:Zeile 2 Fehler\n"
            "3:Zeile 3 Fehler\n"
            "\n/var/www/html/suche/bootlog.log: 3 von insgesamt 3\n"
            "2:Fehler beim Lesen\n"
            "4:FEHLER gross\n"
            "5:Fehler mit kaputtem Byte\n"
            "\n/var/www/html/suche/sftp.log: 1 von insgesamt 1\n"
            "1:sftp fehler\n");
  EXPECT_FALSE(damvex_global_search_thread_running);
}

TEST_F(LogSearchTest, WithoutAnyHitTheResultSaysSo) {
  verbose_log_flag = false;
  run_search("gibt es nicht", 5);
  EXPECT_EQ(root.read(result_file), "keine Ergebnisse gefunden\n");
  EXPECT_FALSE(damvex_global_search_thread_running);
}

TEST_F(LogSearchTest, TheSearchLogsItsStartItsCountsAndItsEnd) {
  run_search("Neustart", 5);
  const std::string log = verbose();
  EXPECT_THAT(log, HasSubstr("START search='Neustart' max_results=5"));
  // The verbose log is a log file of the web root too, and holds the start line by then.
  EXPECT_THAT(log, HasSubstr("fertig. files_with_hits=2, hits_collected=2, hits_total=2"));
  EXPECT_THAT(log, HasSubstr("END running=False"));
}

// A result file that cannot be written (a folder that others planted at its name, a full card)
// does not end the search: it runs through at every search, the failure is told once, not at
// every search, and the flag is cleared.
TEST_F(LogSearchTest, AResultFileThatCannotBeWrittenIsToldOnceAndTheSearchStillRuns) {
  struct Case {
    const char* name;
    bool planted_folder;
    bool full_card;
  };
  for (const Case c : {Case{"a folder at the name", true, false}, Case{"a full card", false, true}}) {
    SCOPED_TRACE(c.name);
    write_failures_forget();
    if (c.planted_folder) {
      std::filesystem::create_directories(root.path(result_file));
    }
    root.fs().set_no_space(c.full_card);
    ::testing::internal::CaptureStdout();
    run_search("Fehler", 5);
    EXPECT_FALSE(damvex_global_search_thread_running);
    run_search("Fehler", 5);
    EXPECT_FALSE(damvex_global_search_thread_running);
    const std::string journal = ::testing::internal::GetCapturedStdout();
    root.fs().set_no_space(false);
    std::size_t told = 0;
    for (const std::string& line : split_lines(journal)) {
      told += line.find("damvex_searchresult.tmp") != std::string::npos;
    }
    EXPECT_LE(told, 1U) << journal;
    if (c.planted_folder) {
      // Both searches ran through to their end.
      const std::string log = verbose();
      EXPECT_NE(log.find("fertig."), log.rfind("fertig.")) << log;
      EXPECT_THAT(log, Not(HasSubstr("EXCEPTION "))) << log;
      std::filesystem::remove_all(root.path(result_file));
    }
  }
}

// The web server's user can make the result's name a folder at any time, and the front end needs
// that name: the folder goes aside with one boot-log line, and the search runs, again and again.
TEST_F(LogSearchTest, AFolderAtTheResultsNameGoesAsideAndTheSearchRuns) {
  verbose_log_flag = false;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(root.path(result_file));
    std::filesystem::create_directories(root.path(result_file) + "/inhalt");
    run_search("Neustart", 5);
    EXPECT_FALSE(damvex_global_search_thread_running);
    EXPECT_THAT(root.read(result_file), HasSubstr("Neustart"));
  }
  const std::string boot = root.read("/var/www/html/bootlog.log");
  const std::string line =
      "/var/www/html/damvex_searchresult.tmp war keine Datei (Verzeichnis), beiseitegelegt als damvex_searchresult_corrupt_";
  std::size_t lines = 0;
  for (std::size_t at = boot.find(line); at != std::string::npos; at = boot.find(line, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2U) << boot;
}

}  // namespace
}  // namespace damvex
