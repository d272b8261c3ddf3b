/*
 * Runs the writers of the measurement data in a temporary root and checks the files, log lines and
 * slot counters they leave. A day write goes to one of three rotating copies first, then to the
 * main file, then to the daily average, and the slot moves on only when copy and main file have
 * both succeeded. The counter file follows the same order. The minute arrays and slot counters are
 * shared state that the tests set directly, and the published date decides the file names.
 * Failures are injected through the root: a rename or temporary file that fails, or a full card.
 */
#include "controller/history/measurement_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "controller/measurements/measurements.hpp"
#include "controller/switching/switching_table.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "support/temp_root.hpp"
#include "support/checked.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;

// Both names contain the date that SetUp() publishes, so the three have to be changed together.
constexpr const char* day_file_path = "/var/www/html/messdaten_2025.01.31.csv";
constexpr const char* average_file = "/var/www/html/messdaten_durchschnitt_2025.01.31.tmp";

// Builds names such as ".001" by putting two zeros before the slot, which fits slots of one digit.
std::string copy_of(const std::string& base, int slot) { return base + ".00" + std::to_string(slot); }

class DataFilesTest : public testing::RootTest {
 protected:
  void SetUp() override {
    // The date has to be published before a writer runs, because the names of the day file, its
    // copies and the average are built from it.
    ClockValues clock;
    clock.lt_jahr = 2025;
    clock.lt_monat = 1;
    clock.lt_tag = 31;
    clock.bootlog_zeit_localtime_text = "31.01.2025 10:00:00";
    publish_clock_values(clock);
  }

  std::string verbose() const { return root.read("/var/www/html/verbose.log"); }

  // The parameters stand in the column order of the day file. The mean humidity is set separately
  // and not computed from the readings, so a test can give the two columns different values and
  // see which one is used.
  static void set_minute(std::size_t i, int schalt, double t, double tp, double rh, double mrh, int watt, double wg) {
    schalttabelle_inminuten[i] = schalt;
    dhtSensorTemperatur[i] = t;
    taupunkt[i] = tp;
    dhtSensorLuftfeuchtigkeit[i] = rh;
    mittelwert_luftfeuchtigkeit[i] = mrh;
    messung_leistungsaufnahme_entfeuchter_watt[i] = watt;
    mittelwert_wassergehalt[i] = wg;
  }

  // Fills `/var/www/html/` with day files and copies of the given dates.
  void day_files(const std::vector<std::string>& dates) {
    // Gives each date a main file and one copy, so a cleanup can be checked for treating the two
    // differently.
    for (const auto& d : dates) {
      root.write("/var/www/html/messdaten_" + d + ".csv", "x");
      root.write("/var/www/html/messdaten_" + d + ".002", "x");
    }
  }
};

// ---- day file

TEST_F(DataFilesTest, DayFileHoldsTheHeaderAnd1440RowsInTheirFormats) {
  // The three rows cover padding, negative values, rounding and the -1 of a failed power reading.
  set_minute(5, 1, 5.3, -10.26, 100.0, 55.555, 1200, 8.66);
  set_minute(6, 1, -10.26, 9.26, 48.25, 48.0, -1, 12.345);
  set_minute(7, 0, -3.2, 0.004, 5.3, 100.0, 0, 0.5);
  writefile_csv();

  const std::string text = root.read(day_file_path);
  const auto lines = split_lines(text);
  // One header and 1440 minutes. Minute i therefore stands on line i + 1.
  ASSERT_EQ(lines.size(), 1441U);
  EXPECT_EQ(lines[0],
            "zeitinminuten,schaltzustand,temperatur,taupunkt,luftfeuchtigkeit,mittelwert_luftfeuchtigkeit,"
            "leistungsaufnahme,wassergehalt");
  struct Row {
    std::size_t minute;
    const char* text;
  };
  // Temperature and humidity have one decimal and are padded to four characters, so 5.3 becomes
  // 05.3, while the other decimals have two places and no padding. Rounding works on the stored
  // binary value: 48.25 is an exact tie and goes to the even 48.2, 55.555 lies just below its tie
  // and gives 55.55, and 12.345 lies just above and gives 12.35.
  for (const Row& r : {Row{0, "0000,0,00.0,0.00,00.0,0.00,0,0.00"}, Row{5, "0005,1,05.3,-10.26,100.0,55.55,1200,8.66"},
                       Row{6, "0006,1,-10.3,9.26,48.2,48.00,-1,12.35"}, Row{7, "0007,0,-3.2,0.00,05.3,100.00,0,0.50"},
                       Row{1439, "1439,0,00.0,0.00,00.0,0.00,0,0.00"}}) {
    EXPECT_EQ(lines[r.minute + 1], r.text) << r.minute;
  }
  EXPECT_EQ(testing::last_of(text), '\n');
  // the copy holds the same text; only the main file is handed to the run-context user
  EXPECT_EQ(root.read(copy_of("/var/www/html/messdaten_2025.01.31", 1)), text);
  EXPECT_EQ(root.owner_changes(),
            (std::vector<testing::TempRoot::OwnerChange>{{"pi", root_path(day_file_path)}}));
  // No temporary file may remain after a successful write, neither for the main file nor for the
  // copy.
  EXPECT_FALSE(root.exists(std::string(day_file_path) + ".~tmp"));
  EXPECT_FALSE(root.exists("/var/www/html/messdaten_2025.01.31.001.~tmp"));
}

TEST_F(DataFilesTest, DailyAverageRunsOverTheValidMinutesOnly) {
  set_minute(10, 1, 20.0, 9.0, 50.0, 49.0, 1000, 8.0);
  set_minute(11, 1, 21.0, 10.01, 52.0, 50.0, -1, 9.0);   // failed power reading
  set_minute(12, 1, 22.0, 11.0, 54.0, 51.0, 500, 10.0);
  set_minute(13, 1, 99.0, 99.0, 0.0, 99.0, 7000, 99.0);  // no humidity: not a valid minute
  writefile_csv();
  // means 21.0, 10.003..., 50.0 and 9.0; the energy is 1000 + 500
  EXPECT_EQ(root.read(average_file), "2025.01.31,21.0,10.00,50.0,1500,09.0\n");
  EXPECT_FALSE(root.exists("/var/www/html/messdaten_durchschnitt_2025.01.31.~tmp"));
}

TEST_F(DataFilesTest, ADayWithoutValidMinuteWritesZeroRowsAndNoAverage) {
  writefile_csv();
  const auto lines = split_lines(root.read(day_file_path));
  ASSERT_EQ(lines.size(), 1441U);
  EXPECT_EQ(lines[1000], "0999,0,00.0,0.00,00.0,0.00,0,0.00");
  // Without a valid minute there is nothing to divide by, so the average file is not created,
  // while the day file is written in full.
  EXPECT_FALSE(root.exists(average_file));
}

TEST_F(DataFilesTest, WritesRotateOverTheCopiesOneTwoThreeOne) {
  for (int slot : {1, 2, 3, 1}) {
    // The temperature of minute 0 marks the write, so the copy can be checked for holding this
    // write's data.
    dhtSensorTemperatur[0] = slot * 10.0 + messdaten_datei_counter;
    const int before = messdaten_datei_counter;
    writefile_csv();
    EXPECT_THAT(root.read(copy_of("/var/www/html/messdaten_2025.01.31", slot)),
                HasSubstr(fmt::format("\n0000,0,{:04.1f},", slot * 10.0 + before)));
    // After a write the counter names the next slot: 1 leads to 2, 2 to 3, and 3 back to 1.
    EXPECT_EQ(messdaten_datei_counter, slot % 3 + 1);
  }
}

TEST_F(DataFilesTest, AFailedReplaceOfTheCopyKeepsTheSlotAndTheMainFile) {
  root.write(day_file_path, "previous");
  // copy 1 is the oldest, a directory stands in its place, and the rename onto it fails
  std::filesystem::create_directory(root.path("/var/www/html/messdaten_2025.01.31.001"));
  root.fs().fail_rename_to(root.path("/var/www/html/messdaten_2025.01.31.001"), EIO);
  // A modification time close to the epoch makes copy 1 older than the two written afterwards.
  const timespec old_times[2] = {{100, 0}, {100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, root.path("/var/www/html/messdaten_2025.01.31.001").c_str(), old_times, 0), 0);
  root.write("/var/www/html/messdaten_2025.01.31.002", "old");
  root.write("/var/www/html/messdaten_2025.01.31.003", "old");
  // One valid minute, so that the missing average below shows that the write was broken off and
  // not that there was no data.
  dhtSensorLuftfeuchtigkeit[0] = 50.0;
  writefile_csv();
  EXPECT_EQ(messdaten_datei_counter, 1);
  // The main file is written only after the copy has succeeded, so it still holds its previous
  // text.
  EXPECT_EQ(root.read(day_file_path), "previous");
  EXPECT_TRUE(root.temporaries().empty());
  EXPECT_FALSE(root.exists(average_file));
  // The temporary name has a changing part in the middle, so the message is checked in two pieces.
  // The rc is the error number, 5 for EIO.
  EXPECT_THAT(verbose(), HasSubstr("Fehler bei Replace " + root_path("/var/www/html/.messdaten_2025.01.31.001.")));
  EXPECT_THAT(verbose(), HasSubstr(".tmp -› " + root_path("/var/www/html/messdaten_2025.01.31.001") + ": rc=5 err="));

  // the next write goes to the same copy, although 2 and 3 are now older
  root.fs().fail_rename_to(root.path("/var/www/html/messdaten_2025.01.31.001"), 0);
  std::filesystem::remove(root.path("/var/www/html/messdaten_2025.01.31.001"));
  writefile_csv();
  EXPECT_EQ(messdaten_datei_counter, 2);
  EXPECT_EQ(root.read(day_file_path), root.read("/var/www/html/messdaten_2025.01.31.001"));
  EXPECT_EQ(root.read("/var/www/html/messdaten_2025.01.31.002"), "old");
}

TEST_F(DataFilesTest, AFailedReplaceOfTheMainFileKeepsTheSlot) {
  root.write(day_file_path, "previous");
  dhtSensorLuftfeuchtigkeit[0] = 50.0;
  // Here the copy succeeds and only the rename onto the main file fails. The slot must stay all
  // the same, and neither the average nor the change of owner may follow.
  root.fs().fail_rename_to(root_path(day_file_path), EIO);
  writefile_csv();
  EXPECT_EQ(messdaten_datei_counter, 1);
  EXPECT_EQ(root.read(day_file_path), "previous");
  EXPECT_TRUE(root.temporaries().empty());
  EXPECT_FALSE(root.exists(average_file));
  EXPECT_THAT(verbose(), HasSubstr("Fehler bei Replace " + root_path("/var/www/html/.messdaten_2025.01.31.csv.")));
  EXPECT_THAT(verbose(), HasSubstr(".tmp -› " + root_path(day_file_path) + ": rc=5 err="));
  EXPECT_TRUE(root.owner_changes().empty());
}

TEST_F(DataFilesTest, AFailedCopyOntoTheMainTemporaryKeepsTheSlot) {
  root.write(day_file_path, "previous");
  // Fails one temporary file of the main file, which is the step that copies the finished copy
  // over. The log reports it in the form of a cp error with rc=1, unlike the failed renames with
  // their error number.
  root.fail_temporaries_of(day_file_path, ENOSPC, 1);
  writefile_csv();
  EXPECT_EQ(messdaten_datei_counter, 1);
  EXPECT_EQ(root.read(day_file_path), "previous");
  EXPECT_THAT(verbose(), HasSubstr("Fehler beim Kopieren " + root_path("/var/www/html/messdaten_2025.01.31.001") + " -"));
  EXPECT_THAT(verbose(), HasSubstr(" " + root_path(day_file_path) + ": rc=1 err=cp: cannot create regular file '" +
                                   root_path(day_file_path) + "': No space left on device out="));
  EXPECT_TRUE(root.temporaries().empty());
}

// ---- a write that fails

// The writers of the minute pass, as each minute calls them.
void write_every_data_file() {
  // The day file comes before the list of day files, so the list can already contain today's file.
  writefile_csv();
  writefile_leistung();
  writefile_min_max(50.0, 20.0);
  messdaten_fileliste();
  jahresdurchschnitt();
}

// Every file of the web root but the logs, with its content.
std::map<std::string, std::string> web_root_files(const testing::TempRoot& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(root.path("/var/www/html"))) {
    const std::string name = e.path().filename().string();
    // Logs are left out because they keep growing while writes fail, which would make two
    // snapshots differ.
    if (!name.ends_with(".log")) {
      files[name] = root.read("/var/www/html/" + name);
    }
  }
  return files;
}

TEST_F(DataFilesTest, OnAFullCardEveryWriterKeepsItsLastWholeFileAndLeavesNoFragment) {
  set_minute(5, 1, 20.0, 10.0, 60.0, 60.0, 200, 9.0);
  // The counter changes before each round of writes, so its file would differ if a write got
  // through on the full card.
  ++leistungsaufnahme_entfeuchter_gesamt_wattminuten;
  write_every_data_file();
  const std::map<std::string, std::string> before = web_root_files(root);
  // Makes sure the snapshot contains real files. Comparing two empty maps would prove nothing.
  ASSERT_TRUE(before.contains("messdaten_2025.01.31.csv"));
  ASSERT_TRUE(before.contains("messdaten_jahreswerte.dat"));

  root.fs().set_no_space(true);
  set_minute(6, 1, 21.0, 11.0, 61.0, 61.0, 210, 9.5);
  ++leistungsaufnahme_entfeuchter_gesamt_wattminuten;
  // Two passes, because a failed pass must not leave anything behind that makes the next one throw
  // or damage a file.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_NO_THROW(write_every_data_file());
  }
  // Compares names and contents together, so a changed file, a missing one and a leftover
  // temporary would all show up.
  EXPECT_EQ(web_root_files(root), before);
  EXPECT_EQ(messdaten_datei_counter, 2) << "the next write goes to the same copy";

  // With space again the same writers take up the new minute.
  root.fs().set_no_space(false);
  write_every_data_file();
  EXPECT_THAT(root.read(day_file_path), HasSubstr("0006,1,21.0,"));
  EXPECT_EQ(messdaten_datei_counter, 3);
}

TEST_F(DataFilesTest, AFailedWriteIsToldOnceUntilTheWriterHasWrittenAgain) {
  // Counts the lines in the boot log that report the failed day file. The comparison yields 0 or 1
  // per line and is added up.
  const auto told = [this] {
    int n = 0;
    for (const std::string& line : split_lines(root.read("/var/www/html/bootlog.log"))) {
      n += line.find("writefile_csv: Datei nicht geschrieben, die letzte vollstaendige bleibt erhalten") !=
           std::string::npos;
    }
    return n;
  };
  // The card takes no new file for the copy, the logs go on.
  root.fail_temporaries_of("/var/www/html/messdaten_2025.01.31.001", EIO, 3);
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_NO_THROW(writefile_csv());
  }
  EXPECT_EQ(told(), 1);
  // The error log also gets a single line for the three failures, and it names the copy that could
  // not be written.
  EXPECT_EQ(split_lines(root.read("/var/www/html/damvex_err.log")).size(), 1U);
  EXPECT_THAT(root.read("/var/www/html/damvex_err.log"), HasSubstr("messdaten_2025.01.31.001"));
  EXPECT_EQ(messdaten_datei_counter, 1);
  EXPECT_FALSE(root.exists(day_file_path));

  // A successful write ends the silence and moves on to copy 2. The next series of failures is
  // therefore set for that copy and is reported once more, which makes two lines in total.
  writefile_csv();
  EXPECT_TRUE(root.exists(day_file_path));
  root.fail_temporaries_of("/var/www/html/messdaten_2025.01.31.002", EIO, 2);
  writefile_csv();
  writefile_csv();
  EXPECT_EQ(told(), 2);
}

// ---- consumption counters

TEST_F(DataFilesTest, CountersAreThreeLinesWrittenToTheCopyFirst) {
  leistungsaufnahme_entfeuchter_gesamt_wattminuten = 3'000'000'000LL;  // beyond 32 bits
  messdauer_absolut_inminuten = 1500;
  betriebsdauer_absolut_inminuten = 1501;
  writefile_leistung();
  const std::string text = "3000000000\n1500\n1501\n";
  EXPECT_EQ(root.read("/var/www/html/damvex_verbrauch.dat"), text);
  EXPECT_EQ(root.read("/var/www/html/damvex_verbrauch.001"), text);
  EXPECT_EQ(parse_verbrauchsdaten(text), (std::array<std::int64_t, 3>{3'000'000'000LL, 1500, 1501}));
  const std::string log = verbose();
  // The positions of both messages in the log prove the order: the copy has to be complete before
  // the main file is replaced.
  const auto copy_line = log.find("Verbrauchsdaten als Backup in " + root_path("/var/www/html/damvex_verbrauch.001") +
                                  " geschrieben");
  const auto main_line = log.find("Verbrauchsdaten in " + root_path("/var/www/html/damvex_verbrauch.dat") +
                                  " geschrieben");
  ASSERT_NE(copy_line, std::string::npos);
  ASSERT_NE(main_line, std::string::npos);
  EXPECT_LT(copy_line, main_line);
  EXPECT_EQ(root.owner_changes().size(), 2U);  // the copy and the main file
  EXPECT_EQ(relaisdaten_datei_counter, 2);
}

TEST_F(DataFilesTest, AFailedCounterWriteKeepsTheSlot) {
  const std::string copy = root_path("/var/www/html/damvex_verbrauch.001");
  const std::string main_file = root_path("/var/www/html/damvex_verbrauch.dat");
  // The copy fails first, so the main file is never created. In the second round the copy succeeds
  // and the main file fails. The slot stays at 1 both times and moves on only after the third,
  // complete write.
  root.fs().fail_rename_to(copy, EIO);
  writefile_leistung();
  EXPECT_THAT(verbose(), HasSubstr("Fehler beim Schreiben der Backup-Datei " + copy));
  EXPECT_FALSE(root.exists("/var/www/html/damvex_verbrauch.dat"));
  EXPECT_EQ(relaisdaten_datei_counter, 1);

  root.fs().fail_rename_to(copy, 0);
  root.fs().fail_rename_to(main_file, EIO);
  writefile_leistung();
  EXPECT_THAT(verbose(), HasSubstr("Fehler beim Schreiben oder chown der Arbeitsdatei " + main_file));
  EXPECT_EQ(relaisdaten_datei_counter, 1);

  root.fs().fail_rename_to(main_file, 0);
  writefile_leistung();
  EXPECT_EQ(relaisdaten_datei_counter, 2);
  // The test sets no counter, so these are the starting values. The second line,
  // messdauer_absolut_inminuten, starts at 1.
  EXPECT_EQ(root.read("/var/www/html/damvex_verbrauch.dat"), "0\n1\n0\n");
}

TEST_F(DataFilesTest, ACounterFileIsReadOnlyWithExactlyThreeWholeNumbers) {
  struct Case {
    const char* text;
    std::optional<std::array<std::int64_t, 3>> values;
  };
  // Spaces, a carriage return and a sign are accepted, and the last line break may be missing. An
  // extra blank line counts as a fourth line and is rejected, as are fractions, a lone sign and
  // words. The largest 64-bit value is read, and one more is an overflow that is rejected and not
  // cut.
  const Case cases[] = {
      {"1\n2\n3\n", {{1, 2, 3}}},
      {"1\n2\n3", {{1, 2, 3}}},
      {" 7 \r\n+8\n-9\n", {{7, 8, -9}}},
      {"9223372036854775807\n1\n0\n", {{9223372036854775807LL, 1, 0}}},
      {"1\n2\n3\n4\n", std::nullopt},
      {"1\n2\n3\n\n", std::nullopt},
      {"1\n2\n", std::nullopt},
      {"", std::nullopt},
      {"1\nzwei\n3\n", std::nullopt},
      {"1.5\n2\n3\n", std::nullopt},
      {"1\n-\n3\n", std::nullopt},
      {"9223372036854775808\n1\n0\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // A case without values is one that has to throw.
    if (c.values) {
      EXPECT_EQ(parse_verbrauchsdaten(c.text), *c.values) << c.text;
    } else {
      EXPECT_THROW(parse_verbrauchsdaten(c.text), Error) << c.text;
    }
  }
  // The loop has already shown that this text throws, so only the wording of the message is
  // checked here.
  try {
    parse_verbrauchsdaten("1\n2\n3\n4\n");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Ungueltige Anzahl Zeilen: 4 statt 3");
  }
}

// ---- old day files and the list of day files

TEST_F(DataFilesTest, CleanfilesKeepsTheNewestDayFilesAndDeletesEveryCopy) {
  std::vector<std::string> dates;
  // Twelve days against a maximum of ten, so the 20th and 21st are the two that have to go.
  for (int d = 20; d <= 31; ++d) {
    dates.push_back(fmt::format("2025.01.{:02d}", d));
  }
  day_files(dates);
  // Even today's copy is deleted. The yearly copy and the daily average share the name prefix but
  // are not copies of a day file and have to stay.
  root.write("/var/www/html/messdaten_2025.01.31.001", "today's copy");
  root.write("/var/www/html/messdaten_jahreswerte.001", "yearly copy");
  root.write("/var/www/html/messdaten_durchschnitt_2025.01.20.tmp", "average");
  ASSERT_EQ(settings()->messdaten_dateianzahl_max, 10);
  cleanfiles();
  EXPECT_FALSE(root.exists("/var/www/html/messdaten_2025.01.20.csv"));
  EXPECT_FALSE(root.exists("/var/www/html/messdaten_2025.01.21.csv"));
  for (int d = 22; d <= 31; ++d) {
    EXPECT_TRUE(root.exists(fmt::format("/var/www/html/messdaten_2025.01.{:02d}.csv", d))) << d;
  }
  for (const auto& d : dates) {
    EXPECT_FALSE(root.exists("/var/www/html/messdaten_" + d + ".002")) << d;
  }
  EXPECT_FALSE(root.exists("/var/www/html/messdaten_2025.01.31.001"));
  EXPECT_TRUE(root.exists("/var/www/html/messdaten_jahreswerte.001"));
  EXPECT_TRUE(root.exists("/var/www/html/messdaten_durchschnitt_2025.01.20.tmp"));

  messdaten_fileliste();
  std::string expected;
  for (int d = 22; d <= 31; ++d) {
    // The list runs from the oldest to the newest day, with line breaks only between the entries
    // and none at the end. The paths are written without the temporary root.
    expected += fmt::format("{}/var/www/html/messdaten_2025.01.{:02d}.csv", d == 22 ? "" : "\n", d);
  }
  EXPECT_EQ(root.read("/var/www/html/messdaten_fileliste.dat"), expected);
  EXPECT_THAT(verbose(), HasSubstr("Messdaten Dateiliste: Pruefung"));
  EXPECT_THAT(verbose(), HasSubstr("/var/www/html/messdaten_2025.01.31.csv"));
}

TEST_F(DataFilesTest, TheDayChangeRemovesFragmentsOfEarlierDays) {
  // What decides is the ".~tmp" ending together with a date before today. Today's fragments stay,
  // as does the finished average of the 30th, which ends in ".tmp" without the tilde.
  const std::vector<std::string> earlier = {"messdaten_2025.01.30.002.~tmp", "messdaten_2025.01.30.csv.~tmp",
                                            "messdaten_durchschnitt_2025.01.30.~tmp"};
  const std::vector<std::string> kept = {"messdaten_2025.01.31.001.~tmp", "messdaten_durchschnitt_2025.01.31.~tmp",
                                         "messdaten_durchschnitt_2025.01.30.tmp", "update.~log"};
  for (const auto& names : {earlier, kept}) {
    for (const std::string& name : names) {
      root.write("/var/www/html/" + name, "Rest");
    }
  }
  cleanfiles();
  for (const std::string& name : earlier) {
    EXPECT_FALSE(root.exists("/var/www/html/" + name)) << name;
  }
  for (const std::string& name : kept) {
    EXPECT_TRUE(root.exists("/var/www/html/" + name)) << name;
  }
}

TEST_F(DataFilesTest, CleanfilesFollowsTheSetting) {
  day_files({"2025.01.29", "2025.01.30", "2025.01.31"});
  // With a maximum of 1 only the newest day file remains, so the number comes from the setting and
  // is not fixed at ten.
  change_settings([](Settings& s) { s.messdaten_dateianzahl_max = 1; });
  cleanfiles();
  EXPECT_FALSE(root.exists("/var/www/html/messdaten_2025.01.30.csv"));
  EXPECT_TRUE(root.exists("/var/www/html/messdaten_2025.01.31.csv"));
}

TEST_F(DataFilesTest, WithoutDayFilesTheListIsEmpty) {
  // An old entry shows that the list is rewritten as an empty file, neither left as it was nor
  // deleted. The yearly file begins like a day file but must not be listed.
  root.write("/var/www/html/messdaten_fileliste.dat", "/var/www/html/messdaten_2024.12.01.csv");
  root.write("/var/www/html/messdaten_jahreswerte.dat", "not a day file");
  messdaten_fileliste();
  EXPECT_TRUE(root.exists("/var/www/html/messdaten_fileliste.dat"));
  EXPECT_EQ(root.read("/var/www/html/messdaten_fileliste.dat"), "");
}

}  // namespace
}  // namespace damvex
