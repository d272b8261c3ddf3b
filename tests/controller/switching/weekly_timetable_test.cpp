/*
 * Checks how a weekly switching timetable, held as JavaScript text, is parsed, judged, replaced at
 * start-up and expanded into minutes. Small builders make day rows and whole texts, so a case can
 * spoil one value in an otherwise valid week. The parser cases mostly go through reason_of, which
 * turns a thrown Error into text to compare. The file cases work under a temporary root:
 * check_schaltzeiten may rewrite the file, while readfile_schaltzeit_js leaves it as it is and
 * fills dayData and trelvix_schalttabelle_inminuten, with zeros on failure.
 */
#include "controller/switching/weekly_timetable.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

// With one-character values, value n stands at index 1 + 3 * n, as in "[0, 0, 0]". Cases below
// insert and replace by such offsets, so a different separator would shift them to the wrong slot.
std::string row(int values, const std::string& value = "0") {
  std::string r = "[";
  for (int i = 0; i < values; ++i) {
    r += (i ? ", " : "") + value;
  }
  return r + "]";
}

std::string joined(const std::vector<std::string>& rows) {
  std::string s;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    s += (i ? ",\n" : "") + rows[i];
  }
  return s;
}

// The text before the array, "var sheetData = ", is 16 characters long, and the "no assignment"
// case cuts it off by that number. The tail can be swapped to try out what may follow the closing
// bracket.
std::string sheet(const std::vector<std::string>& rows, const std::string& tail = ";\n") {
  return "var sheetData = [\n" + joined(rows) + "\n]" + tail;
}

std::vector<std::string> week(const std::string& r = row(48)) { return std::vector<std::string>(7, r); }

std::vector<std::string> week_with(int day, const std::string& r) {
  auto w = week();
  w[static_cast<std::size_t>(day)] = r;
  return w;
}

// The reason of an invalid text, none for a valid one.
std::optional<std::string> reason_of(const std::string& content) {
  // Only Error counts as a refusal; an exception of another type leaves this function and fails
  // the test.
  try {
    parse_schaltzeit_js(content);
    return std::nullopt;
  } catch (const Error& e) {
    return std::string(e.what());
  }
}

// Spelled out instead of built by sheet(), because the start-up check must write exactly these
// bytes, with a tab before each row, which sheet() does not produce.
const std::string default_file =
    "var sheetData = [\n\t" + row(48) + ",\n\t" + row(48) + ",\n\t" + row(48) + ",\n\t" + row(48) + ",\n\t" + row(48) +
    ",\n\t" + row(48) + ",\n\t" + row(48) + "\n];\n";

TEST(WeeklyTimetableParse, ValidityAndReason) {
  // Even slots get double quotes and odd slots single quotes. The last value is followed by a
  // comma too, so this row also covers a trailing comma.
  std::string mixed_quotes = "[";
  for (int i = 0; i < 48; ++i) mixed_quotes += i % 2 ? "'1', " : "\"1\", ";
  mixed_quotes += "]";
  std::string trailing_commas = row(48);
  trailing_commas.replace(1, 1, "1.0");
  // The position is taken after "0" has grown to "1.0", so the comma still lands directly before
  // the closing bracket.
  trailing_commas.insert(trailing_commas.size() - 1, ",");
  // A parser that recursed without a depth limit could exhaust the stack on 100000 open brackets
  // and end the whole test program instead of throwing.
  std::string deep = "var sheetData = " + std::string(100000, '[') + std::string(100000, ']') + ";";
  std::string bad_utf8 = default_file;
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. It sits in a leading
  // comment, so the encoding is judged for the whole text and not just for the array.
  bad_utf8.insert(0, "// \xC3\x28\n");

  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> reason;  // none: valid
  };
  // The value cases keep 48 entries, otherwise the count would be the reason given. For "value
  // 0.5", row(47) is 141 characters long and index 47 * 3 - 1 = 140 is its closing bracket, so the
  // insertion becomes the last value, slot 47.
  const std::vector<Case> cases = {
      {"default", default_file, std::nullopt},
      {"quoted ones everywhere", sheet(week(mixed_quotes)), std::nullopt},
      {"trailing commas and 1.0", "var sheetData=[" + joined(week(trailing_commas)) + ",\n]", std::nullopt},
      {"text before, no semicolon", "// Schaltzeiten\nvar\tsheetData\n=\n[" + joined(week()) + "]", std::nullopt},
      {"47 values in day 3", sheet(week_with(3, row(47))), "Tag 3 hat 47 Einträge statt 48"},
      {"six rows", sheet(std::vector<std::string>(6, row(48))), "sheetData hat 6 Tage statt 7"},
      {"day not a list", sheet(week_with(1, "0")), "Tag 1 ist keine Liste"},
      {"value 2 as text", sheet(week_with(2, row(47) .insert(1, "\"2\", "))), "Ungültiger Wert an Tag 2, Slot 0: 2"},
      {"value 0.5", sheet(week_with(0, row(47).insert(47 * 3 - 1, ", 0.5"))), "Ungültiger Wert an Tag 0, Slot 47: 0.5"},
      {"nested list as value", sheet(week_with(6, row(47).insert(1, "[1], "))), "Ungültiger Wert an Tag 6, Slot 0: [1]"},
      {"no assignment", "sheetData = " + sheet(week()).substr(16), "sheetData konnte im JS-Inhalt nicht gefunden werden"},
      {"no closing bracket", "var sheetData = [[0, 0", "sheetData konnte im JS-Inhalt nicht gefunden werden"},
      {"deep nesting", deep, std::nullopt},  // reason checked below
      {"invalid UTF-8", bad_utf8, "Datei ist kein gültiges UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reason = reason_of(c.content);
    if (std::string(c.name) == "deep nesting") {
      ASSERT_TRUE(reason.has_value());
      EXPECT_NE(reason->find("verschachtelt"), std::string::npos) << *reason;
      continue;
    }
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(WeeklyTimetableParse, AnythingButTheLiteralSyntaxIsInvalid) {
  // Where a case adds values, the row is shortened to match, for instance row(46) plus true and
  // false, so a wrong count cannot be what gets the text refused. A comment is refused inside or
  // after the array, although the test above accepts one before it.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"true/false", sheet(week_with(0, row(46).insert(1, "true, false, ")))},
      {"True", sheet(week_with(0, row(47).insert(1, "True, ")))},
      {"comment after the array holding ]", sheet(week(), ";\n// alte Fassung: [0, 1]\n")},
      {"comment inside", sheet(week_with(4, row(48).insert(1, "/* an */ ")))},
      {"object", sheet(week_with(0, "{}"))},
      {"hex", sheet(week_with(0, row(47).insert(1, "0x1, ")))},
      {"empty element", sheet(week_with(0, row(47).insert(1, ", ")))},
      {"missing comma", sheet(week_with(0, row(47).insert(1, "1 ")))},
      {"expression", sheet(week_with(0, row(47).insert(1, "1+0, ")))},
      {"unterminated text", "var sheetData = [\"1]"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    const auto reason = reason_of(content);
    ASSERT_TRUE(reason.has_value());
    // rfind with position 0 matches only at the start, so the details after the prefix stay free.
    EXPECT_EQ(reason->rfind("ungültige Syntax", 0), 0U) << *reason;
  }
}

TEST(WeeklyTimetableParse, NumbersEqualToZeroOrOneCount) {
  // Six spellings plus 42 zeros make the 48 slots. The seventh number compared below is the first
  // of those zeros and shows that "1." did not swallow its neighbour.
  std::string r = row(42);
  r.insert(1, "+1, -0, 1e0, 10E-1, 0.0, 1., ");
  const WeeklyTimetable plan = parse_schaltzeit_js(sheet(week_with(5, r)));
  EXPECT_EQ((std::vector<int>(plan[5].begin(), plan[5].begin() + 7)), (std::vector<int>{1, 0, 1, 1, 0, 1, 0}));
  // 1e999 is beyond the range of a double. Just the refusal is checked, not its wording.
  EXPECT_TRUE(reason_of(sheet(week_with(0, row(47).insert(1, "1e999, ")))).has_value());
}

class WeeklyTimetableFile : public testing::RootTest {
 protected:
  std::string file() { return root_path("/var/www/html/schaltzeit.js"); }
  std::string bootlog() { return root.read("/var/www/html/bootlog.log"); }
  std::string verbose() { return root.read("/var/www/html/verbose.log"); }
  bool handed_to_www_data() {
    for (const auto& c : root.owner_changes()) {
      if (c == testing::TempRoot::OwnerChange{"www-data", file()}) return true;
    }
    return false;
  }
};

TEST_F(WeeklyTimetableFile, StartUpCheckWritesTheDefaultForAMissingFile) {
  // The size adds up as 19 characters up to the first row, 7 rows of 144, 6 separators of 3 and 4
  // at the end: 19 + 1008 + 18 + 4 = 1049.
  ASSERT_EQ(default_file.size(), 1049U);
  check_schaltzeiten();
  EXPECT_EQ(root.read("/var/www/html/schaltzeit.js"), default_file);
  EXPECT_NE(bootlog().find("Schaltzeiten: Default-Datei neu angelegt"), std::string::npos);
  EXPECT_TRUE(handed_to_www_data());
}

TEST_F(WeeklyTimetableFile, StartUpCheckThatCannotWriteReportsNoSuccess) {
  root.fail_temporaries_of("/var/www/html/schaltzeit.js", EIO, 1);  // the card takes no new file
  EXPECT_NO_THROW(check_schaltzeiten());
  EXPECT_FALSE(root.exists("/var/www/html/schaltzeit.js"));
  // The prefix alone is searched for, so no outcome line at all may appear when the write failed.
  EXPECT_EQ(bootlog().find("Schaltzeiten:"), std::string::npos) << bootlog();
}

TEST_F(WeeklyTimetableFile, StartUpCheckReplacesAnInvalidFile) {
  root.write("/var/www/html/schaltzeit.js", sheet(week_with(3, row(47))));
  EXPECT_FALSE(is_valid_new_format());
  check_schaltzeiten();
  EXPECT_EQ(root.read("/var/www/html/schaltzeit.js"), default_file);
  EXPECT_NE(bootlog().find("Schaltzeiten: ungueltiges/altes Format erkannt, Datei neu angelegt"), std::string::npos);
  EXPECT_TRUE(handed_to_www_data());
}

TEST_F(WeeklyTimetableFile, StartUpCheckLeavesAValidFileAlone) {
  // The quoted ones are valid but differ from the default, so a needless rewrite would show in the
  // comparison below.
  const std::string owners = sheet(week(row(48, "'1'")));
  root.write("/var/www/html/schaltzeit.js", owners);
  EXPECT_TRUE(is_valid_new_format());
  check_schaltzeiten();
  EXPECT_EQ(root.read("/var/www/html/schaltzeit.js"), owners);
  EXPECT_NE(bootlog().find("Schaltzeiten: Konfiguration eingelesen"), std::string::npos);
  EXPECT_TRUE(root.runner().calls().empty());
}

TEST_F(WeeklyTimetableFile, RunTimeReadGivesTodaysMinutes) {
  std::string tuesday = row(48);
  tuesday.replace(1, 1, "1");              // slot 0
  // Slot 20 starts at index 1 + 3 * 20 = 61. The replacement in slot 0 kept the length, so the
  // offset still holds; the longer quoted text comes last.
  tuesday.replace(1 + 3 * 20, 1, "\"1\"");  // slot 20
  root.write("/var/www/html/schaltzeit.js", sheet(week_with(1, tuesday)));
  ASSERT_TRUE(readfile_schaltzeit_js(1));
  const WeeklyTimetable plan = dayData.get();
  EXPECT_EQ(plan[1][0], 1);
  EXPECT_EQ(plan[1][20], 1);
  EXPECT_EQ(plan[0][0], 0);
  const MinuteTable<int> today = trelvix_schalttabelle_inminuten.get();
  // A slot covers 30 minutes: slot 0 is minutes 0 to 29 and slot 20 is 600 to 629. The neighbours
  // on both sides catch an error of one, and the sum of 2 * 30 = 60 catches stray minutes
  // elsewhere.
  for (int m : {0, 29, 600, 629}) EXPECT_EQ(today[static_cast<std::size_t>(m)], 1) << m;
  for (int m : {30, 599, 630, 1439}) EXPECT_EQ(today[static_cast<std::size_t>(m)], 0) << m;
  int on = 0;
  for (int v : today) on += v;
  EXPECT_EQ(on, 60);
}

TEST_F(WeeklyTimetableFile, RunTimeFailuresGiveAnAllOffWeekAndLeaveTheFile) {
  const std::string all_on = sheet(week(row(48, "1")));
  const std::string prefix = "Fehler beim Einlesen von " + file() + ": ";
  const std::string suffix = " | Setze dayData und trelvix_schalttabelle_inminuten auf 0";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: the file is gone
    int wochentag;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"deleted meanwhile", std::nullopt, 0, "No such file or directory"},
      {"weekday 7", all_on, 7, "Ungueltiger Wochentag: 7"},  // the verbose log folds umlauts
      {"six rows", sheet(std::vector<std::string>(6, row(48, "1"))), 0, "sheetData hat 6 Tage statt 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write("/var/www/html/schaltzeit.js", all_on);
    // A good load comes first in each round, so the tables hold ones and the zeros found later
    // must come from the failed read.
    ASSERT_TRUE(readfile_schaltzeit_js(2));
    ASSERT_EQ(trelvix_schalttabelle_inminuten.get()[0], 1);
    if (c.content) {
      root.write("/var/www/html/schaltzeit.js", *c.content);
    } else {
      std::remove(root.path("/var/www/html/schaltzeit.js").c_str());
    }
    EXPECT_FALSE(readfile_schaltzeit_js(c.wochentag));
    EXPECT_EQ(dayData.get(), WeeklyTimetable{});
    EXPECT_EQ(trelvix_schalttabelle_inminuten.get(), MinuteTable<int>{});
    EXPECT_NE(verbose().find(prefix + c.reason + suffix), std::string::npos) << verbose();
    // Unlike the start-up check, the read at run time neither recreates a deleted file nor
    // replaces an invalid one.
    EXPECT_EQ(root.exists("/var/www/html/schaltzeit.js"), c.content.has_value());
    if (c.content) {
      EXPECT_EQ(root.read("/var/www/html/schaltzeit.js"), *c.content);
    }
  }
  EXPECT_TRUE(root.runner().calls().empty());
}

}  // namespace
}  // namespace damvex
