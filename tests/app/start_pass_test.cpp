/*
 * Plants day files and their copies in the test root, runs the day change and then the rebuild,
 * and compares what stands in memory, on disk and in the boot log afterwards. The measurement
 * tables and the switching column are shared state, so foreign values go in before the run to
 * expose leftovers. Main file and copies follow different formulas, which lets the tables tell
 * which one was read. Where no candidate is usable, the tables must be zero and the column must
 * follow the weekly plan from the start minute on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/minute_scheduler.hpp"
#include "controller/measurements/measurements.hpp"
#include "controller/switching/switching_table.hpp"
#include "support/scheduler_fixture.hpp"

namespace damvex {
namespace {

using testing::SchedulerTest;

// The temperature of minute i in a file; the other columns derive from it (see `day_file`).
using Values = std::function<double(int)>;
using Column = std::function<int(int)>;

// The temperature runs from 15.0 to 19.5 here and from 20.0 to 21.5 in the copies, so no minute of
// one can pass for the other. Steps of 0.5 are exact in binary, which the comparison with ==
// relies on.
const Values main_values = [](int i) { return 15.0 + (i % 10) * 0.5; };
const Values copy_values = [](int i) { return 20.0 + (i % 4) * 0.5; };
const Column main_column = [](int i) { return (i / 100) % 2; };
const Column copy_column = [](int i) { return i >= 600 && i < 900 ? 1 : 0; };

class StartPass : public SchedulerTest {
   public:
  std::string file(std::string_view ending) const {
    return "/var/www/html/messdaten_" + std::string(heute) + std::string(ending);
  }
  // Writes a candidate and dates it `age_s` seconds back, so that the copies' order is fixed.
  void write_candidate(std::string_view ending, const std::string& content, int age_s) {
    // The write has to come first, since it sets a new modification time. Ages count from the real
    // file clock, not from the test's clock.
    root.write(file(ending), content);
    std::filesystem::last_write_time(root.path(file(ending)),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }

  // What a previous run left in memory, which the start pass must not keep.
  static void fill_memory_with_old_values() {
    // None of the formulas yields 99 in any column, so a single minute left over fails the
    // comparison. In the switching column a leftover 1 shows only where 0 is expected.
    dhtSensorTemperatur.fill(99.0);
    taupunkt.fill(99.0);
    dhtSensorLuftfeuchtigkeit.fill(99.0);
    mittelwert_luftfeuchtigkeit.fill(99.0);
    messung_leistungsaufnahme_entfeuchter_watt.fill(99);
    mittelwert_wassergehalt.fill(99.0);
    schalttabelle_inminuten.fill(1);
  }

  // Every measurement table holds the values of `values` (or 0 everywhere without it); reports
  // the first minute that differs.
  static void expect_tables(const std::optional<Values>& values) {
    for (int i = 0; i < minutes_per_day; ++i) {
      const auto m = static_cast<std::size_t>(i);
      const double t = values ? (*values)(i) : 0.0;
      const bool ok = dhtSensorTemperatur[m] == t && taupunkt[m] == (values ? t - 10 : 0.0) &&
                      dhtSensorLuftfeuchtigkeit[m] == (values ? t + 30 : 0.0) &&
                      mittelwert_luftfeuchtigkeit[m] == (values ? t + 31 : 0.0) &&
                      messung_leistungsaufnahme_entfeuchter_watt[m] == (values ? static_cast<int>(t * 10) : 0) &&
                      mittelwert_wassergehalt[m] == (values ? t / 2 : 0.0);
      if (!ok) {
        ADD_FAILURE() << "measurement tables differ at minute " << i << ": temperature " << dhtSensorTemperatur[m];
        return;
      }
    }
  }

  static void expect_column(const Column& column) {
    for (int i = 0; i < minutes_per_day; ++i) {
      if (schalttabelle_inminuten[static_cast<std::size_t>(i)] != column(i)) {
        ADD_FAILURE() << "switching table differs at minute " << i;
        return;
      }
    }
  }
};

TEST_F(StartPass, TodaysDayFileComesBackByItsState) {
  // The weekly plan is on from 14:00; the start is at 14:05.
  const Column plan_from_now = [](int i) { return i >= minute_1405 ? 1 : 0; };
  const std::string d = std::string(heute_log);
  struct Case {
    const char* name;
    std::function<void(StartPass&)> files;
    std::vector<std::string> deleted;
    std::vector<std::string> bootlog;
    std::optional<Values> tables;
    Column column;
  };
  const std::vector<Case> cases = {
      {"main file valid",
       [](StartPass& t) {
         t.write_candidate(".csv", day_file(1440, main_values, main_column), 0);
         t.write_candidate(".001", day_file(1440, copy_values, copy_column), 60);
       },
       {},
       {"Messwertedatei vom " + d + " eingelesen"},
       main_values,
       main_column},
      {"main file with 1439 rows and a valid newest copy",
       [](StartPass& t) {
         // One missing row is enough to reject the main file. Of the copies the younger .002 is
         // read and logged as "2. Backup", because the number follows the age order with the main
         // file as the first; .001 stays on disk.
         t.write_candidate(".csv", day_file(1439, main_values, main_column), 0);
         t.write_candidate(".002", day_file(1440, copy_values, copy_column), 10);
         t.write_candidate(".001", day_file(1440, main_values, main_column), 60);
       },
       {".csv"},
       {"defekte Messwertedatei vom " + d + " erkannt und geloescht",
        "2. Backup der Messwertedatei vom " + d + " eingelesen"},
       copy_values,
       copy_column},
      {"all defective",
       [](StartPass& t) {
         // A row numbered out of place, a fraction in the power column, a row beyond the day and
         // a file without rows.
         std::string shifted = day_file(1440, main_values, main_column);
         // Six characters (line break, number, comma) are replaced by six, so the row count stays
         // the same and 0006 stands there twice; the sequence alone gives the file away.
         shifted.replace(shifted.find("\n0005,"), 6, "\n0006,");
         std::string fraction = day_file(1440, copy_values, copy_column);
         // The + 1 steps over the line break, so the replacement covers the row's text up to the
         // next break. 12.5 lands in the seventh column, the power, where whole watts belong.
         const std::size_t row = fraction.find("\n0100,") + 1;
         fraction.replace(row, fraction.find('\n', row) - row, "0100,1,20.0,10.00,50.0,51.00,12.5,10.00");
         std::string too_long = day_file(1440, copy_values, copy_column);
         too_long += "1440,1,20.0,10.00,50.0,51.00,200,10.00\n";
         t.write_candidate(".csv", shifted, 0);
         t.write_candidate(".003", fraction, 10);
         t.write_candidate(".001", too_long, 20);
         t.write_candidate(".002", std::string(messdaten_kopfzeile) + "\n", 30);
       },
       {".csv", ".001", ".002", ".003"},
       {"defekte Messwertedatei vom " + d + " erkannt und geloescht",
        "defekte 2. Backup der Messwertedatei vom " + d + " erkannt und geloescht",
        "defekte 3. Backup der Messwertedatei vom " + d + " erkannt und geloescht",
        "defekte 4. Backup der Messwertedatei vom " + d + " erkannt und geloescht",
        "keine Messwertedatei vom " + d + " vorhanden, neu erstellt"},
       std::nullopt,
       plan_from_now},
      {"all missing",
       [](StartPass&) {},
       {},
       {"Messwertedatei vom " + d + " nicht vorhanden", "Backup 2 vom " + d + " nicht vorhanden",
        "Backup 3 vom " + d + " nicht vorhanden", "Backup 4 vom " + d + " nicht vorhanden",
        "keine Messwertedatei vom " + d + " vorhanden, neu erstellt"},
       std::nullopt,
       plan_from_now},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root; a valid main file left by the case before would decide the next
    // one too.
    for (const char* ending : {".csv", ".001", ".002", ".003"}) {
      std::filesystem::remove(root.path(file(ending)));
    }
    std::filesystem::remove(root.path("/var/www/html/bootlog.log"));
    // 28 half hours are 840 minutes, so the plan is on from 14:00. Without a day file the column
    // still has to be 0 from 14:00 to 14:04, the minutes before the start.
    write_timetable(28);
    c.files(*this);
    std::vector<std::string> before;
    for (const char* ending : {".csv", ".001", ".002", ".003"}) {
      if (root.exists(file(ending))) {
        before.push_back(ending);
      }
    }
    fill_memory_with_old_values();
    // Both put the state back to that of a fresh start, as the loop runs the start pass once per
    // case in the same process.
    programmstart = true;
    lt_tag_letzte_datenerfassung.reset();

    day_change_step();
    // The rebuild must leave a column read from a file as it is for the whole day: main_column
    // wants 0 at minute 1400 although the plan is on from 14:00.
    rebuild_step();

    for (const std::string& ending : before) {
      const bool deleted = std::find(c.deleted.begin(), c.deleted.end(), ending) != c.deleted.end();
      EXPECT_EQ(root.exists(file(ending)), !deleted) << ending;
    }
    EXPECT_EQ(bootlog_texts(), c.bootlog);
    expect_tables(c.tables);
    expect_column(c.column);
  }
}

TEST_F(StartPass, ADayFileOfAnOlderVersionReadsItsMissingColumnsAsZero) {
  // Written before the power and water-content columns existed, with leading zeros everywhere.
  std::string text = "zeitinminuten,schaltzustand,temperatur,taupunkt,luftfeuchtigkeit,mittelwert_luftfeuchtigkeit\n";
  for (int i = 0; i < minutes_per_day; ++i) {
    text += fmt::format("{:04d},{},021.5,09.25,055.0,054.50\n", i, i % 2);
  }
  root.write(file(".csv"), text);
  // The 99 in memory makes the zeros of the two missing columns a result of the read and not of
  // untouched tables.
  fill_memory_with_old_values();

  day_change_step();
  rebuild_step();

  EXPECT_EQ(bootlog_texts(), std::vector<std::string>{"Messwertedatei vom " + std::string(heute_log) + " eingelesen"});
  EXPECT_EQ(dhtSensorTemperatur[1439], 21.5);
  EXPECT_EQ(taupunkt[0], 9.25);
  EXPECT_EQ(mittelwert_luftfeuchtigkeit[700], 54.5);
  EXPECT_EQ(messung_leistungsaufnahme_entfeuchter_watt[700], 0);
  EXPECT_EQ(mittelwert_wassergehalt[700], 0.0);
  EXPECT_EQ(schalttabelle_inminuten[0], 0);
  EXPECT_EQ(schalttabelle_inminuten[1439], 1);
}

}  // namespace
}  // namespace damvex
