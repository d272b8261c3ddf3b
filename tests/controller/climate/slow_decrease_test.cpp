/*
 * Drives the one-minute evaluation step for slowly falling humidity and the reference calculation
 * behind it, on a simulated clock and a test file root. The step communicates through globals: it
 * reads the minute table, relay and sensor flags, and advances a minute counter that marks the
 * humidity at 30 and 60. At 60 the fall between the two marks is weighed against an average of
 * earlier falls kept in a small file with a previous version beside it. The first tests cover the
 * counter and the judgement, the later ones how that file is read, saved and recovered. Globals
 * and logs carry over between the cases of a table, so the loops reset what matters and compare
 * against earlier log positions.
 */
#include "controller/climate/slow_decrease.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controller/climate/climate_alarms.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/measurements/minute_table.hpp"
#include "controller/switching/device_fault.hpp"
#include "controller/switching/on_period.hpp"
#include "controller/switching/relay.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/mail/mail_queue.hpp"
#include "foundation/settings/config_document.hpp"
#include "plugs/plug_switching.hpp"
#include "support/clock_minute.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/mime_reader.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;

// Two text lines: the number of stored falls, then their sum. The reference is sum divided by
// count, so "4\n20.0\n" gives 5.0.
constexpr std::string_view dat = "/var/www/html/damvex_referenz.dat";
// Holds the main file's content from before the last successful save, and is read when the main
// file is missing or unreadable.
constexpr std::string_view bak = "/var/www/html/damvex_referenz.bak";

using testing::at_minute;

// A dehumidifier measured by the current sensor that was switched on at 10:00.
class SlowDecrease : public testing::LifecycleTest {
 protected:
  // Minute of the day, 10 * 60. It is also the base index into the minute table, so pass i of a
  // window lives at start + i.
  static constexpr int start = 600;

  SlowDecrease() {
    mail_device();
    ad_sensor_detect = true;
    at_minute(start);
    relais_status = true;
    set_relais(true);
  }

  // One pass per minute from the switch-on on, with the mean humidity `h(i)` in pass i (the
  // first pass is 1); the counter after each pass.
  static std::vector<int> run(int passes, const std::function<double(int)>& h) {
    // Passes count from 1 but the vector from 0, so the counter after pass i is at index i - 1.
    std::vector<int> counters;
    for (int i = 1; i <= passes; ++i) {
      at_minute(start + i);
      // The clock and the table entry for the current minute must both be in place before the
      // step, which takes its humidity from there.
      minute_at(mittelwert_luftfeuchtigkeit, start + i) = h(i);
      slow_decrease_step();
      counters.push_back(luftfeuchtigkeit_minutenzaehler);
    }
    return counters;
  }

  // A log not yet created reads as empty, so callers can take its size as a starting offset before
  // anything has failed.
  std::string error_log() const {
    return root.exists("/var/www/html/damvex_err.log") ? root.read("/var/www/html/damvex_err.log") : "";
  }
};

// Counts occurrences, which equals lines as long as each matching line holds the part once. The
// part must not be empty, or the search would never advance.
int count_lines(const std::string& text, std::string_view part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// 70 % falling by 0.1 points a minute, with bumps where a case wants them.
double falling(int i) { return 70.0 - 0.1 * i; }

// Checks how a new high moves the window. A humidity above the 30-minute mark replaces that mark
// and sets the counter back to 30, so the evaluation comes 30 passes after the high.
TEST_F(SlowDecrease, TheWindowsMarksFollowTheHumidity) {
  struct Case {
    const char* name;
    int passes;
    std::function<double(int)> h;
    std::optional<double> mark_30;  // expected 30-minute value; none: not taken
    int evaluated_at;               // pass whose 60-minute mark evaluates; 0: none
  };
  // In the second case the high of 75.0 at pass 45 beats the mark of 67.0 from pass 30, and 45 +
  // 30 puts the evaluation at 75. In the third, the high at pass 70 would lead to another
  // evaluation at 100, but the run ends at 90, so one remains.
  const Case cases[] = {
      {"a steady fall", 61, falling, falling(30), 60},
      {"a new high at minute 45", 76, [](int i) { return i == 45 ? 75.0 : falling(i); }, 75.0, 75},
      {"a new high after the evaluation", 90, [](int i) { return i == 70 ? 75.0 : falling(i); }, 75.0, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Off and on again begins a new window. Without it the counter would go on from the previous
    // case and not stand at 30 after pass 30.
    set_relais(false);
    set_relais(true);
    const int before = count_logged("fuer Referenzauswertung Stand 60 Minuten gemerkt");
    const std::vector<int> counters = run(c.passes, c.h);
    EXPECT_EQ(counters[29], 30);
    // The evaluating pass reaches 60 and leaves 61, while the pass before it leaves 59. A stored
    // counter of 60 is therefore not seen between passes here.
    EXPECT_EQ(counters[static_cast<std::size_t>(c.evaluated_at - 1)], 61);
    EXPECT_EQ(counters[static_cast<std::size_t>(c.evaluated_at - 2)], 60 - 1);
    // Exact comparison of doubles works because the expected mark comes from the same expression,
    // or the same literal, as the value put into the table.
    EXPECT_EQ(luftfeuchtigkeit_30_minuten, *c.mark_30);
    EXPECT_EQ(count_logged("fuer Referenzauswertung Stand 60 Minuten gemerkt") - before, 1);
  }
  // After the evaluation at 60, the high at minute 70 took the counter back to 30.
  EXPECT_TRUE(logged("aktuelle Luftfeuchtigkeit 75.0% fuer Referenzauswertung Stand 30 Minuten erneut gemerkt"));
  // The newline pins the singular form: without it, "1 Minuten" would match as well.
  EXPECT_TRUE(logged("Auswertungszeitraum seit Einschalten/letzter Geraetestoerung: 1 Minute\n"));
  EXPECT_TRUE(logged("Auswertungszeitraum seit Einschalten/letzter Geraetestoerung: 0 Minuten"));
}

// The step needs the relay on, no device fault, and either the current sensor or the plugs as a
// source of measurement.
TEST_F(SlowDecrease, TheStepRunsOnlyWhileARunningDehumidifierIsMeasured) {
  struct Case {
    const char* name;
    bool relay;
    bool fault;
    bool current_sensor;
    bool plugs;
    bool entry;
    int counter_after;
  };
  const Case cases[] = {
      {"current sensor", true, false, true, false, false, 6},
      {"plugs", true, false, false, true, false, 6},
      {"fixed power", true, false, false, false, false, 5},
      {"relay off", false, false, true, false, false, 5},
      {"device fault", true, true, true, false, false, 5},
      {"an active moisture entry resets it", true, false, true, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relais_status = c.relay;
    geraetestoerung_status = c.fault;
    ad_sensor_detect = c.current_sensor;
    ble_sensor_detect = c.plugs;
    erkennung_feuchtigkeitseintrag = c.entry;
    // Starting from 5 keeps the three outcomes apart: 6 means the step counted, 5 that it did not
    // run, 0 that it ran and reset the counter.
    luftfeuchtigkeit_minutenzaehler = 5;
    const int runs = count_logged("[langsam sinkende Luftfeuchtigkeit]: starte Auswertung");
    at_minute(start + 1);
    slow_decrease_step();
    EXPECT_EQ(luftfeuchtigkeit_minutenzaehler, c.counter_after);
    // The reset case expects a start line too: an active moisture entry is noticed after the
    // evaluation has begun, not before.
    EXPECT_EQ(count_logged("[langsam sinkende Luftfeuchtigkeit]: starte Auswertung") - runs,
              c.counter_after == 5 ? 0 : 1);
  }
  EXPECT_TRUE(logged("Feuchtigkeitseintrag bereits erkannt, es erfolgt keine zusaetzliche Pruefung"));
}

// The window at its 60-minute mark: the 30-minute value was 70 %.
TEST_F(SlowDecrease, TheFallIsJudgedAgainstTheReference) {
  struct Case {
    const char* name;
    std::string file;  // the reference file before, empty: none
    double h60;
    bool entry;
    std::string file_after;
    const char* line;
  };
  // The fall is 70.0 minus h60. With reference 5.0, a fall of 1.9 is 38 % and counts as an entry,
  // while 2.0 is 40 % and does not. The 2.0 is added first: 18.0 + 2.0 over 4 falls gives the 5.0
  // it is judged by. Falls of 1.9 and 1.5 leave the file alone, so slow falls do not drag the
  // reference down. At exactly 60 % even a fall of 10.0 is neither judged nor stored.
  const Case cases[] = {
      {"a fall of 1.9 against 5.0", "4\n20.0\n", 68.1, true, "4\n20.0\n",
       "Feuchtigkeitseintrag erkannt. Langsames Sinken der Luftfeuchtigkeit um 1.9% in 60 Minuten, entspricht 38.0% "
       "vom Referenzwert 5.0%"},
      {"a stored fall of 2.0 is 40 %", "3\n18.0\n", 68.0, false, "4\n20.0\n", "kein Feuchtigkeitseintrag erkannt"},
      {"a fall of 1.5 is judged, not stored", "4\n20.0\n", 68.5, true, "4\n20.0\n", "entspricht 30.0%"},
      {"fewer than three stored falls", "1\n3.0\n", 67.5, false, "2\n5.5\n", "keine Auswertung moeglich"},
      {"exactly 60 % at the mark", "4\n20.0\n", 60.0, false, "4\n20.0\n",
       "keine Auswertung zum Zeitpunkt 60 Minuten, da aktuelle Luftfeuchtigkeit <= 60% ist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write(dat, c.file);
    root.runner().clear_calls();
    erkennung_feuchtigkeitseintrag = false;
    // Two of the cases expect a mail of their own, so the state left by an earlier mail is cleared
    // first.
    unset_letzte_mail_gesendet();
    const std::size_t mails = root.queued_mails().size();
    // The log keeps growing across cases. Searching from this offset stops an earlier case's line
    // from satisfying a later one.
    const std::size_t before = verbose().size();
    // One minute short of the mark, so a single step reaches 60 and evaluates without running the
    // whole window.
    luftfeuchtigkeit_minutenzaehler = 59;
    luftfeuchtigkeit_30_minuten = 70.0;
    at_minute(start + 60);
    minute_at(mittelwert_luftfeuchtigkeit, start + 60) = c.h60;
    slow_decrease_step();

    // The counter moves past the mark even when no judgement was possible, and the closing line is
    // logged in those cases too.
    EXPECT_EQ(luftfeuchtigkeit_minutenzaehler, 61);
    EXPECT_EQ(luftfeuchtigkeit_60_minuten, c.h60);
    EXPECT_EQ(erkennung_feuchtigkeitseintrag.load(), c.entry);
    EXPECT_EQ(root.queued_mails().size(), mails + (c.entry ? 1 : 0));
    EXPECT_EQ(root.read(dat), c.file_after);
    EXPECT_NE(verbose().find(rest_of(c.line), before), std::string::npos);
    EXPECT_NE(verbose().find(rest_of("[langsam sinkende Luftfeuchtigkeit]: Auswertung abgeschlossen"), before),
              std::string::npos);
  }
  // The front mail has to be the one from the first case, since the text checked below carries its
  // fall of 1.9.
  const std::vector<std::string> names = root.queued_mails();
  ASSERT_FALSE(names.empty());
  const std::string first = root.read("/var/www/html/" + names.front());
  EXPECT_THAT(first, HasSubstr("Subject: Feuchtigkeitseintrag erkannt"));
  EXPECT_THAT(testing::parse_mime(first).parts.at(0).content,
              HasSubstr("langsames Sinken der Luftfeuchtigkeit um 1.9% in 60 Minuten"));
}

// ---- the reference file

TEST_F(SlowDecrease, AnUnreadableFileFallsBackToItsPreviousVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> main;
    std::optional<std::string> previous;
    double reference;
    bool error_logged;
  };
  // An error is logged when the main file exists but cannot be used; a missing one falls back
  // quietly. The decimal count "3.0" with 15.0 would also give 5.0, so there the error line is
  // what shows that the file was refused. In the first case the previous version would give 10.0,
  // which proves that the main file wins.
  const Case cases[] = {
      {"a good file", "4\n20.0\n", "9\n90.0\n", 5.0, false},
      {"blanks and a CR", " 4 \r\n 20.0\t\r\n", std::nullopt, 5.0, false},
      {"a decimal count", "3.0\n15.0\n", "4\n20.0\n", 5.0, true},
      {"a sum that is no number", "4\nviel\n", "4\n20.0\n", 5.0, true},
      {"a missing file", std::nullopt, "4\n20.0\n", 5.0, false},
      {"both unreadable", "x\n", "4\n20,0\n", 0.0, true},
      {"neither", std::nullopt, std::nullopt, 0.0, false},
      {"missing lines count as 0", "4\n", std::nullopt, 0.0, false},
      {"an empty file falls back", "", "4\n20.0\n", 5.0, true},
      {"a file of blanks falls back", " \n\n", "4\n20.0\n", 5.0, true},
      {"an empty file and no previous version", "", std::nullopt, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, content] : {std::pair{dat, c.main}, std::pair{bak, c.previous}}) {
      if (content) {
        root.write(path, *content);
      } else {
        // Removing a file that is not there is no error, so this also works when the case before
        // left none.
        std::filesystem::remove(root.path(path));
      }
    }
    const std::size_t errors = error_log().size();
    // With true as the last argument the call returns the reference from the stored values; with
    // false it adds the fall between the first two arguments and saves.
    EXPECT_EQ(calc_referenz_luftentfeuchtung(0, 0, true), c.reference);
    const std::string new_errors = error_log().substr(errors);
    EXPECT_EQ(!new_errors.empty(), c.error_logged) << new_errors;
    if (c.error_logged) {
      // The line names the file, never its bytes.
      EXPECT_THAT(new_errors, HasSubstr("damvex_referenz.dat"));
      EXPECT_THAT(new_errors, ::testing::Not(HasSubstr("viel")));
    }
    EXPECT_TRUE(root.temporaries().empty());
  }
  EXPECT_TRUE(logged("berechneter Mittelwert fuer die Senkung der Luftfeuchtigkeit zwischen Minute 30 und 60: "
                     "noch keine ausreichende Anzahl an Messwerten vorhanden (0 von 3)"));
  EXPECT_TRUE(logged("berechneter Mittelwert fuer die Senkung der Luftfeuchtigkeit zwischen Minute 30 und 60: 5.0%"));
}

TEST_F(SlowDecrease, AStoredFallIsOnTheCardBeforeTheRenamesAndKeepsThePreviousVersion) {
  root.write(dat, "3\n15.0\n");
  root.write(bak, "2\n10.0\n");
  std::vector<std::string> tmp_at_rename;
  // Looks at the disk at the moment of a rename, when the new content must already be complete in
  // its temporary file.
  root.fs().on_rename([&](const std::string&, const std::string&) {
    const std::vector<std::string> temporaries = root.temporaries();
    // Exactly one temporary is expected; otherwise the placeholder text makes the comparison below
    // fail.
    tmp_at_rename.push_back(temporaries.size() == 1 ? root.read("/var/www/html/" + temporaries[0]) : "(fehlt)");
  });
  const std::size_t syncs = root.fs().file_syncs();
  const std::size_t directory_syncs = root.fs().directory_syncs();

  // A fall of 2.35 points: the sum is written to one decimal, the reference comes from the
  // unrounded sum.
  EXPECT_EQ(calc_referenz_luftentfeuchtung(70.0, 67.65, false), 4.34);

  // Must come before front(), which is undefined on an empty vector.
  ASSERT_FALSE(tmp_at_rename.empty());
  // 15.0 + 2.35 is 17.35, written as 17.4. The returned 4.34 is 17.35 / 4 = 4.3375 rounded; the
  // written sum would have given 4.35.
  EXPECT_EQ(tmp_at_rename.front(), "4\n17.4\n");
  EXPECT_GT(root.fs().file_syncs(), syncs);
  EXPECT_GT(root.fs().directory_syncs(), directory_syncs);
  EXPECT_EQ(root.read(dat), "4\n17.4\n");
  EXPECT_EQ(root.read(bak), "3\n15.0\n");
  EXPECT_TRUE(root.temporaries().empty());
  EXPECT_TRUE(logged("berechneter Mittelwert fuer die Senkung der Luftfeuchtigkeit zwischen Minute 30 und 60: "
                     "Differenz 2.35% gespeichert"));
}

TEST_F(SlowDecrease, AFileThatCannotBeWrittenLeavesTheStepGoingOnAndIsToldOnce) {
  root.write(dat, "3\n18.0\n");
  root.write(bak, "2\n12.0\n");
  // Two windows fail in the same way, to show that the second failure adds no further message.
  for (int window = 0; window < 2; ++window) {
    SCOPED_TRACE(window);
    // The card takes no new file.
    root.fail_temporaries_of(dat, EIO, 1);
    // The step leaves the counter at 61, so each window has to be set back to just before its
    // mark.
    luftfeuchtigkeit_minutenzaehler = 59;
    luftfeuchtigkeit_30_minuten = 70.0;
    at_minute(start + 60);
    minute_at(mittelwert_luftfeuchtigkeit, start + 60) = 67.0;

    slow_decrease_step();

    // The fall of 3.0 still counts for this evaluation: (18 + 3) / 4.
    EXPECT_EQ(referenz_luftentfeuchtung, 5.25);
    EXPECT_EQ(root.read(dat), "3\n18.0\n");
    EXPECT_EQ(root.read(bak), "2\n12.0\n");
    EXPECT_TRUE(logged("[langsam sinkende Luftfeuchtigkeit]: kein Feuchtigkeitseintrag erkannt"));
    EXPECT_TRUE(logged("[langsam sinkende Luftfeuchtigkeit]: Auswertung abgeschlossen"));
  }
  // Has to stand before the successful save below, which logs this very text.
  EXPECT_FALSE(logged("% gespeichert"));
  // Told once, naming the file.
  EXPECT_EQ(count_lines(error_log(), "damvex_referenz.dat"), 1) << error_log();
  EXPECT_EQ(count_lines(bootlog(), "calc_referenz_luftentfeuchtung: Datei nicht geschrieben"), 1) << bootlog();
  EXPECT_TRUE(root.temporaries().empty());

  // Once a save gets through, the next failure is told again.
  EXPECT_EQ(calc_referenz_luftentfeuchtung(70.0, 67.0, false), 5.25);
  // The two failed falls left no trace: the save starts from 3 and 18.0 again and adds only its
  // own 3.0.
  EXPECT_EQ(root.read(dat), "4\n21.0\n");
  EXPECT_TRUE(logged("Differenz 3.0% gespeichert"));
  root.fail_temporaries_of(dat, EIO, 1);
  calc_referenz_luftentfeuchtung(70.0, 67.0, false);
  EXPECT_EQ(count_lines(error_log(), "damvex_referenz.dat"), 2);
}

// A directory in place of either file must not block a save. It is renamed out of the way with its
// content, and the save then works with whatever readable values remain.
TEST_F(SlowDecrease, FoldersAtTheFileAndItsPreviousVersionGoAsideAndTheSaveReadsBack) {
  struct Case {
    const char* name;
    bool folder_at_main;
    bool folder_at_previous;
    std::string previous_after;  // the .bak's text after the save
  };
  const Case cases[] = {
      // No main file to keep: the reference starts again from the .bak's values.
      {"a folder at the main file", true, false, "2\n12.0\n"},
      {"a folder at the previous version", false, true, "3\n18.0\n"},
      {"folders at both", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string_view p : {dat, bak}) {
      // A case may have left a folder with content here, which a plain remove would refuse.
      std::filesystem::remove_all(root.path(p));
    }
    // Clears what the previous case set aside, so the count at the end covers this case alone.
    for (const auto& entry : std::filesystem::directory_iterator(root.path("/var/www/html"))) {
      if (entry.path().filename().string().starts_with("damvex_referenz_corrupt_")) {
        std::filesystem::remove_all(entry.path());
      }
    }
    if (c.folder_at_main) {
      // Writing a file below the path turns the path itself into a folder that is not empty; the
      // inner file later proves that the content was kept.
      root.write(std::string(dat) + "/inhalt", "x");
    } else {
      root.write(dat, "3\n18.0\n");
    }
    if (c.folder_at_previous) {
      root.write(std::string(bak) + "/inhalt", "x");
    } else {
      root.write(bak, "2\n12.0\n");
    }
    const std::string boot_before = bootlog();

    const double reference = calc_referenz_luftentfeuchtung(70.0, 67.0, false);

    // Stops here if the folder is still in place, since the text comparisons below need a regular
    // file.
    ASSERT_TRUE(std::filesystem::is_regular_file(root.path(dat)));
    const std::string saved = root.read(dat);
    // The new fall is 3.0. With a folder at the main file it joins the previous version, 12.0 +
    // 3.0 over 3 falls; with folders at both it is the first entry; otherwise it joins the main
    // file, 18.0 + 3.0 over 4.
    EXPECT_EQ(saved, c.folder_at_main ? (c.folder_at_previous ? "1\n3.0\n" : "3\n15.0\n") : "4\n21.0\n");
    if (c.previous_after.empty()) {
      EXPECT_FALSE(root.exists(bak));
    } else {
      EXPECT_EQ(root.read(bak), c.previous_after);
    }
    EXPECT_TRUE(root.temporaries().empty());
    // Each folder went aside, whole, with one line.
    const std::string boot_lines = bootlog().substr(boot_before.size());
    const int folders = (c.folder_at_main ? 1 : 0) + (c.folder_at_previous ? 1 : 0);
    EXPECT_EQ(count_lines(boot_lines, "war keine Datei (Verzeichnis), beiseitegelegt als damvex_referenz_corrupt_"),
              folders)
        << boot_lines;
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.path("/var/www/html"))) {
      if (entry.path().filename().string().starts_with("damvex_referenz_corrupt_")) {
        EXPECT_TRUE(std::filesystem::exists(entry.path() / "inhalt"));
        ++kept;
      }
    }
    // The read-back below can match exactly because the sums 3.0, 15.0 and 21.0 lose nothing when
    // written to one decimal.
    EXPECT_EQ(kept, folders);
    // What was saved reads back.
    EXPECT_EQ(calc_referenz_luftentfeuchtung(0, 0, true), reference);
    EXPECT_TRUE(logged("Differenz 3.0% gespeichert"));
  }
}

}  // namespace
}  // namespace damvex
