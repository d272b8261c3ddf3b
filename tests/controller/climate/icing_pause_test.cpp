#include "controller/climate/icing_pause.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/measurements/measurements.hpp"
#include "controller/measurements/minute_table.hpp"
#include "controller/switching/switching_table.hpp"
#include "support/clock_minute.hpp"
#include "support/lifecycle_fixture.hpp"

namespace damvex {
namespace {

// One stretch of today's switching table: on or off for its minutes, and for an on-stretch the
// water content of each of its minutes (the last value repeats to the stretch's end).
struct Stretch {
  bool on;
  int minutes;
  std::vector<double> wassergehalt = {};
};

Stretch off(int minutes) { return {false, minutes}; }
Stretch on(int minutes, std::vector<double> wassergehalt = {10.0}) { return {true, minutes, wassergehalt}; }

// Writes the stretches from minute 0 on and puts the clock on their last minute.
void day(const std::vector<Stretch>& stretches) {
  schalttabelle_inminuten.fill(0);
  mittelwert_wassergehalt.fill(0.0);
  int m = 0;
  for (const Stretch& s : stretches) {
    for (int i = 0; i < s.minutes; ++i, ++m) {
      minute_at(schalttabelle_inminuten, m) = s.on ? 1 : 0;
      if (s.on) {
        minute_at(mittelwert_wassergehalt, m) =
            s.wassergehalt[std::min<std::size_t>(static_cast<std::size_t>(i), s.wassergehalt.size() - 1)];
      }
    }
  }
  testing::at_minute(m - 1);
}

// Runs of 20 minutes with pauses of 30 between them, after a morning off.
std::vector<Stretch> runs(int count, int first_off = 360, int second_off = 30) {
  std::vector<Stretch> stretches{off(first_off)};
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      stretches.push_back(off(i == 1 ? second_off : 30));
    }
    stretches.push_back(on(20));
  }
  return stretches;
}

// Five two-minute runs of (lowest, highest) water content between 30-minute pauses.
std::vector<Stretch> five_runs(const std::vector<std::vector<double>>& values) {
  std::vector<Stretch> stretches;
  for (const std::vector<double>& v : values) {
    stretches.push_back(off(30));
    stretches.push_back(on(2, v));
  }
  return stretches;
}

class IcingCheck : public testing::LifecycleTest {};

TEST_F(IcingCheck, TheDayTablesDecide) {
  struct Case {
    const char* name;
    std::vector<Stretch> stretches;
    bool iced;
    const char* line;
  };
  // 4 runs after 4 pauses.
  const std::vector<Stretch> long_second = runs(4, 30, 95);
  const std::vector<Stretch> long_first = runs(4, 95);
  std::vector<Stretch> three_runs = runs(3);
  three_runs.push_back(off(1));
  const Case cases[] = {
      {"a long second pause rules icing out", long_second, false,
       "Ausschaltintervall 2 mit 95 Minuten ist eine notwendige Pause -->> keine Vereisung"},
      {"a long first pause does not", long_first, true, "der Luftentfeuchter wurde als VEREIST erkannt"},
      {"three runs are too few", three_runs, false, "kein ausreichender Datenbestand zur Erkennung der Vereisung"},
      // Average 10.05: the two flat runs count 2 each, the third 1 (its lowest).
      {"a flat count as high as the runs",
       five_runs({{10.0, 10.0}, {10.0, 10.0}, {10.0, 10.5}, {9.5, 10.5}, {9.5, 10.5}}), true,
       "moegliche Vereisungen erkannt: 5"},
      // Average 10.0: only the two flat runs count.
      {"a flat count below the runs",
       five_runs({{10.0, 10.0}, {10.0, 10.0}, {9.5, 10.5}, {9.5, 10.5}, {9.5, 10.5}}), false,
       "der Luftentfeuchter ist mogelicherweise TEILVEREIST, arbeitet aber normal"},
      {"no flat run", five_runs({{9.5, 10.5}, {9.5, 10.5}, {9.5, 10.5}, {9.5, 10.5}, {9.5, 10.5}}), false,
       "keine Vereisung erkannt, der Luftentfeuchter arbeitet normal"},
      {"no on-minute", {off(600)}, false, "kein ausreichender Datenbestand zur Erkennung der Vereisung"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = verbose().size();
    day(c.stretches);
    EXPECT_EQ(pruefe_vereisung(), c.iced);
    EXPECT_NE(verbose().find(rest_of(c.line), before), std::string::npos);
  }
  EXPECT_TRUE(logged("Anzahl Ausschaltintervalle: 5, Anzahl Einschaltintervalle: 5, "
                     "Mittelwert Wassergehalt Einschaltzeiten: 10.05 g/cbm"));
}

TEST_F(IcingCheck, ATableOnFromMidnightTakesTheFirstMinutesWaterContent) {
  std::vector<Stretch> stretches{on(20, {10.4, 10.2})};
  for (int i = 0; i < 4; ++i) {
    stretches.push_back(off(30));
    stretches.push_back(on(20, {10.2}));
  }
  day(stretches);
  pruefe_vereisung();
  EXPECT_TRUE(logged("Einschaltintervall 1: Minimum 10.2 g/cbm (Abstand 0.0), Maximum 10.4 g/cbm (Abstand 0.2)"));
}

TEST_F(IcingCheck, HundredsOfShortIntervalsAreAllEvaluated) {
  std::vector<Stretch> stretches;
  for (int i = 0; i < 150; ++i) {
    stretches.push_back(off(2));
    stretches.push_back(on(2));
  }
  day(stretches);
  bool iced = false;
  EXPECT_NO_THROW(iced = pruefe_vereisung());
  EXPECT_TRUE(iced);
  EXPECT_TRUE(logged("Anzahl Ausschaltintervalle: 150, Anzahl Einschaltintervalle: 150"));
  EXPECT_TRUE(logged("Einschaltintervall 150: "));
}

}  // namespace
}  // namespace damvex
