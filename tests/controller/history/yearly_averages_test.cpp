/*
 * Tests the merge that folds daily average files into the yearly averages file by running
 * jahresdurchschnitt() against a temporary directory tree. A test lays out a main file, numbered
 * copies and daily files, calls the merge, then compares file contents and logs. The main file is
 * tried first, then the copies from newest to oldest, so modification times matter. A merge writes
 * one numbered copy as well as the main file, and merged daily files are removed after the main
 * file has been replaced. messdaten_jahreswerte_datei_counter is global state that picks the copy
 * slot and carries over from one merge to the next.
 */
#include <date/date.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "controller/history/measurement_files.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using ::testing::HasSubstr;

constexpr const char* main_file = "/var/www/html/messdaten_jahreswerte.dat";

// The slot is a single digit after a fixed "00", so slot 2 gives the extension ".002".
std::string copy_name(int slot) { return fmt::format("/var/www/html/messdaten_jahreswerte.00{}", slot); }
std::string average_name(const std::string& date) { return "/var/www/html/messdaten_durchschnitt_" + date + ".tmp"; }

// "YYYY.MM.DD" of the day `offset` days after `first`.
std::string date_after(date::sys_days first, int offset) {
  // Adding to sys_days counts real calendar days, leap days included: 2023.01.01 plus 365 is
  // 2024.01.01, but 2024.01.01 plus 365 is 2024.12.31.
  const date::year_month_day d{first + date::days{offset}};
  return fmt::format("{:04d}.{:02d}.{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// n makes neighbouring lines differ, so a dropped or shifted line shows up in a comparison. With n
// = 31 the date is followed by "1.0,1.00,50.0,31,8.0".
std::string line_for(const std::string& date, int n) { return fmt::format("{},{}.0,1.00,50.0,{},8.0", date, n % 30, n); }

// `count` daily lines from `first` on, each ending in LF.
std::string year_text(date::sys_days first, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += line_for(date_after(first, i), i) + "\n";
  }
  return out;
}

class YearlyAveragesTest : public testing::RootTest {
 protected:
  void SetUp() override {
    ClockValues clock;
    clock.bootlog_zeit_localtime_text = "01.02.2025 01:00:00";
    publish_clock_values(clock);
  }
  // Sets the time after writing, because the write itself would update it. Small values such as
  // 100, 300 and 500 rank the files by age. The return type must stay void, since ASSERT_EQ leaves
  // the function with a plain return.
  void file_at(const std::string& device_path, const std::string& text, long mtime) {
    root.write(device_path, text);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, root.path(device_path).c_str(), times, 0), 0);
  }
  std::string bootlog() const { return root.read("/var/www/html/bootlog.log"); }
  std::string verbose() const { return root.read("/var/www/html/verbose.log"); }
};

// 2023 has no 29 February; 2024 has one.
const date::sys_days jan_2023 = date::sys_days{date::year{2023} / 1 / 1};
const date::sys_days jan_2024 = date::sys_days{date::year{2024} / 1 / 1};

TEST_F(YearlyAveragesTest, MergesTheDailyAveragesIntoTheYearlyFile) {
  // The bootlog text must appear in the boot log; a null pointer means that the boot log must not
  // exist at all.
  struct Case {
    const char* name;
    std::map<std::string, std::pair<std::string, long>> files;  // device path -> (text, mtime)
    std::map<std::string, std::string> averages;                // date -> text
    std::vector<std::string> unreadable;                        // dates of dangling average files
    std::string expected;
    const char* bootlog = nullptr;
  };
  const std::string last_2023 = date_after(jan_2023, 365);  // 2024.01.01, the 366th line
  const std::string new_line = "2024.01.02,20.0,5.00,45.0,900,7.5";
  const std::vector<std::string> lines_366 = split_lines(year_text(jan_2023, 366));
  // Expected result of the first case: index 0 (2023.01.01) is dropped, indexes 1 to 364 stay, and
  // index 365 (2024.01.01) is replaced by its new daily average, which makes 364 + 1 = 365 lines.
  std::string dropped_first_and_replaced_last;
  for (std::size_t i = 1; i < 365; ++i) {
    dropped_first_and_replaced_last += lines_366[i] + "\n";
  }
  dropped_first_and_replaced_last += last_2023 + ",21.5,6.10,48.0,1200,8.1\n";
  // A full line has six fields and so five commas. Four fields have three commas, two short, and
  // are filled up with 0 and 0.0. The line "2024.01.02,1,2" has two commas, three short, and makes
  // its whole file count as damaged.
  const Case cases[] = {
      {"366 lines without 29 February and the date of the last line give 365",
       {{main_file, {year_text(jan_2023, 366), 500}}},
       {{last_2023, last_2023 + ",21.5,6.10,48.0,1200,8.1\n"}},
       {},
       dropped_first_and_replaced_last},
      {"366 lines with 29 February are one year",
       {{main_file, {year_text(jan_2024, 366), 500}}},
       {{"2025.01.01", "2025.01.01,1.0,1.00,1.0,1,1.0\n"}},
       {},
       year_text(jan_2024, 366) + "2025.01.01,1.0,1.00,1.0,1,1.0\n"},
      {"365 lines and a new date give 366, the new line last",
       {{main_file, {year_text(jan_2023, 365), 500}}},
       {{"2024.01.02", new_line + "\n"}},
       {},
       year_text(jan_2023, 365) + new_line + "\n"},
      {"lines of four and five fields are completed",
       {{main_file, {"2024.01.01,1.0,2.00,3.0\n2024.01.02,1.0,2.00,3.0,400\n2024.01.03,1.0,2.00,3.0,400,5.0\n", 500}}},
       {{"2024.01.04", "2024.01.04,4.0,4.00,4.0,4\n"}},
       {},
       "2024.01.01,1.0,2.00,3.0,0,0.0\n2024.01.02,1.0,2.00,3.0,400,0.0\n2024.01.03,1.0,2.00,3.0,400,5.0\n"
       "2024.01.04,4.0,4.00,4.0,4,0.0\n"},
      {"401 lines make the main file damaged; the newest copy is next",
       {{main_file, {year_text(jan_2023, 401), 500}},
        {copy_name(1), {"2024.01.01,1.0,1.00,1.0,1,1.0\n", 100}},
        {copy_name(2), {"2024.01.01,2.0,2.00,2.0,2,2.0\n", 300}}},
       {},
       {},
       "2024.01.01,2.0,2.00,2.0,2,2.0\n",
       " als defekt erkannt und geloescht"},
      {"a comma count off by more than 2 makes a copy damaged too",
       {{main_file, {"2024.01.01,1.0,1.00,1.0,1,1.0\n2024.01.02\n", 500}},
        {copy_name(3), {"2024.01.01,3.0,3.00,3.0,3,3.0\n2024.01.02,1,2\n", 400}},
        {copy_name(1), {"2024.01.01,1.0,1.00,1.0,1,1.0\n", 100}}},
       {},
       {},
       "2024.01.01,1.0,1.00,1.0,1,1.0\n",
       " als defekt erkannt und geloescht"},
      {"an unreadable daily average leaves the old line of its date",
       {{main_file, {"2024.01.01,1.0,1.00,1.0,1,1.0\n", 500}}},
       {{"2024.01.03", "2024.01.03,3.0,3.00,3.0,3,3.0\n"}},
       {"2024.01.01", "2024.01.02"},
       "2024.01.01,1.0,1.00,1.0,1,1.0\n2024.01.03,3.0,3.00,3.0,3,3.0\n"},
      {"without any yearly file the averages alone make it",
       {},
       {{"2024.01.02", "2024.01.02,2.0,2.00,2.0,2,2.0\n"}, {"2024.01.01", "2024.01.01,1.0,1.00,1.0,1,1.0\n"}},
       {},
       "2024.01.01,1.0,1.00,1.0,1,1.0\n2024.01.02,2.0,2.00,2.0,2,2.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files and the slot counter of the previous case would change which yearly file is read and
    // which copy is written, so both are reset.
    std::filesystem::remove_all(root.path("/var/www/html"));
    std::filesystem::create_directories(root.path("/var/www/html"));
    messdaten_jahreswerte_datei_counter = 0;
    for (const auto& [path, f] : c.files) {
      file_at(path, f.first, f.second);
    }
    for (const auto& [date, text] : c.averages) {
      root.write(average_name(date), text);
    }
    for (const auto& date : c.unreadable) {
      // The link has the name of a daily average but its target does not exist, so opening it
      // fails. Unlike removed read permission, this also works when the tests run as root.
      std::filesystem::create_symlink(root.path("/nowhere"), root.path(average_name(date)));
    }
    jahresdurchschnitt();
    EXPECT_EQ(root.read(main_file), c.expected);
    // Merged daily files must be gone; nothing is asserted about the dangling links.
    for (const auto& date : c.averages) {
      EXPECT_FALSE(root.exists(average_name(date.first))) << date.first;
    }
    if (c.bootlog != nullptr) {
      EXPECT_THAT(bootlog(), HasSubstr(c.bootlog));
    } else {
      EXPECT_FALSE(root.exists("/var/www/html/bootlog.log"));
    }
  }
}

TEST_F(YearlyAveragesTest, ADamagedCandidateIsDeletedAndLogged) {
  file_at(main_file, year_text(jan_2023, 401), 500);
  file_at(copy_name(2), "2024.01.01,2.0,2.00,2.0,2,2.0\n", 300);
  jahresdurchschnitt();
  EXPECT_THAT(bootlog(), HasSubstr(root_path(main_file) + " als defekt erkannt und geloescht"));
  EXPECT_THAT(verbose(), HasSubstr("[Aktualisierung Jahresdurchschnittswerte] : lese " + root_path(main_file)));
  EXPECT_THAT(verbose(), HasSubstr("[Aktualisierung Jahresdurchschnittswerte] : lese " + root_path(copy_name(2))));
  // copy 1 was missing, so it took the merge; the main file is its copy
  EXPECT_EQ(root.read(copy_name(1)), "2024.01.01,2.0,2.00,2.0,2,2.0\n");
  EXPECT_EQ(root.read(main_file), root.read(copy_name(1)));
  // This merge used slot 1, so the counter now names slot 2 for the next one.
  EXPECT_EQ(messdaten_jahreswerte_datei_counter, 2);
  // The main file's temporary was handed over before it took the main file's place.
  const std::vector<testing::TempRoot::OwnerChange> changes = root.owner_changes();
  // Exactly one change is expected, so writing copy 1 must not hand anything over.
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].owner, "pi");
  EXPECT_THAT(changes[0].path, ::testing::StartsWith(root_path("/var/www/html/.messdaten_jahreswerte.dat.")));
  EXPECT_TRUE(root.temporaries().empty());
}

TEST_F(YearlyAveragesTest, AFailedReplaceKeepsTheDailyAveragesForTheNextMerge) {
  root.write(main_file, "2024.01.01,1.0,1.00,1.0,1,1.0\n");
  root.write(average_name("2024.01.02"), "2024.01.02,2.0,2.00,2.0,2,2.0\n");
  // The failure is bound to the main file as rename target. EIO is 5, which is the rc=5 expected
  // in the log.
  root.fs().fail_rename_to(root_path(main_file), EIO);
  jahresdurchschnitt();
  EXPECT_THAT(verbose(), HasSubstr(root_path(main_file) + " - Fehler bei Replace rc=5"));
  // Clean-up must not even start: the main file still lacks 2024.01.02, and its daily file is what
  // brings that day into the next merge.
  EXPECT_THAT(verbose(), ::testing::Not(HasSubstr("bereinige")));
  EXPECT_TRUE(root.exists(average_name("2024.01.02")));
  EXPECT_EQ(root.read(main_file), "2024.01.01,1.0,1.00,1.0,1,1.0\n");
  EXPECT_EQ(messdaten_jahreswerte_datei_counter, 2);  // the slot advances after every merge

  // after midnight: the next merge still reads the older main file first, and carries the line
  root.write(average_name("2024.01.03"), "2024.01.03,3.0,3.00,3.0,3,3.0\n");
  // Error 0 lifts the failure, so the second merge can replace the main file.
  root.fs().fail_rename_to(root_path(main_file), 0);
  jahresdurchschnitt();
  EXPECT_EQ(root.read(main_file),
            "2024.01.01,1.0,1.00,1.0,1,1.0\n2024.01.02,2.0,2.00,2.0,2,2.0\n2024.01.03,3.0,3.00,3.0,3,3.0\n");
  // The first merge took slot 1 although its replace failed, so this one lands in slot 2.
  EXPECT_EQ(root.read(copy_name(2)), root.read(main_file));
  EXPECT_FALSE(root.exists(average_name("2024.01.02")));
  EXPECT_FALSE(root.exists(average_name("2024.01.03")));
  const std::string log = verbose();
  // The main file has to be in place before a daily file is removed; in the other order a failed
  // replace could lose that day.
  EXPECT_LT(log.find(root_path(main_file) + " erfolgreich erstellt"),
            log.find("[Aktualisierung Jahresdurchschnittswerte] : bereinige " + root_path(average_name("2024.01.02"))));
}

}  // namespace
}  // namespace damvex
