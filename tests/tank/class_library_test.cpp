/*
 * Tests how the class library is learned, filtered, repaired and stored. The ClassFit tests call
 * the fitting functions directly on JSON built by training_cycle() and inputs(); the
 * ClassLibraryFiles tests add raw data and library files below the root, and several let a
 * FillScoreTracker load them to see the same rules at work from its construction on. Many
 * expectations are exact numbers, so a change to a median, a window or a rounding shows up here.
 */
#include "tank/class_library.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/text/json_writer.hpp"
#include "support/config_fixture.hpp"
#include "support/tank_log.hpp"
#include "tank/fill_score_tracker.hpp"

namespace damvex::testing {
namespace {

using Json = nlohmann::ordered_json;


// The identifying numbers and times stay 0, because the tests steer a cycle through its key, its
// total and its classes. Where the start time matters, it is read from the part of the key after
// the colon.
Json training_cycle(const std::string& key, double raw_total, const Json& classes = Json::object()) {
  Json c = Json::object();
  c["cycle_key"] = key;
  c["cycle_id"] = 0;
  c["cycle_started_ts"] = 0;
  c["full_ts"] = 0;
  c["raw_total"] = raw_total;
  c["classes"] = classes;
  c["moisture_context"] = false;
  return c;
}

// The fixed `now` makes versions that contain the time predictable, as in
// "old-sanitized-1773100000". Without an argument there is no reference capacity.
LearningInputs inputs(std::optional<double> reference = std::nullopt) {
  LearningInputs in;
  in.reference = reference;
  in.now = 1773100000;
  return in;
}

TEST(ClassFit, FactorsMoveAsTheCyclesDemand) {
  // Cycle 2 needs more of class a to make a tank, cycle 1 then less of class b.
  const std::vector<Json> cycles = {
      training_cycle("1:1", 120, parse_json(R"({"b": {"raw_score": 70, "minutes": 50}, "a": {"raw_score": 50, "minutes": 100.1}})")),
      training_cycle("2:1", 80, parse_json(R"({"a": {"raw_score": 80, "minutes": 200.2}})")),
  };
  // The capacity is the median of 120 and 80, so 100. Cycle 2 holds a alone and would need the
  // factor 100 / 80 = 1.25; with that, a brings 62.5 in cycle 1 and b's 70 would have to shrink to
  // 37.5. The fit is regularized and need not reach these values, so the test asks for the
  // direction alone.
  const ClassLibrary lib = fit_class_library(empty_class_library(), cycles, {}, "100-2-m0", inputs());
  // The order of the members is part of the expectation, as ordered_json keeps it in the file.
  EXPECT_EQ(keys_of(lib), (std::vector<std::string>{"schema_version", "model_kind", "model_version", "created_ts",
                                                    "capacity_raw_score", "factor_bounds", "classes",
                                                    "training_cycles", "training_observations"}));
  EXPECT_EQ(lib["model_kind"], "regularized-context-v2-measurements");
  EXPECT_EQ(lib["capacity_raw_score"], 100.0);
  // Sorted by key, although cycle 1 names b first.
  EXPECT_EQ(keys_of(lib["classes"]), (std::vector<std::string>{"a", "b"}));
  const Json& a = lib["classes"]["a"];
  const Json& b = lib["classes"]["b"];
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"factor", "confidence", "support_cycles", "support_observations",
                                                  "support_minutes"}));
  EXPECT_GT(a["factor"].get<double>(), 1.0);
  EXPECT_LT(b["factor"].get<double>(), 1.0);
  // The factors stay within 0.3 and 1.7 and are stored with eight decimals: rounding them once
  // more must change nothing.
  for (const Json* c : {&a, &b}) {
    EXPECT_GE((*c)["factor"].get<double>(), 0.3);
    EXPECT_LE((*c)["factor"].get<double>(), 1.7);
    EXPECT_EQ((*c)["factor"].get<double>(), round_decimals((*c)["factor"].get<double>(), 8));
  }
  EXPECT_EQ(a["support_cycles"], 2);
  // 100.1 + 200.2 minutes from the two cycles.
  EXPECT_EQ(a["support_minutes"], 300.3);
  // Confidence grows with support: two cycles with 300.3 minutes give 0.4, while one cycle with 50
  // minutes gives 0.033333, rounded to six decimals.
  EXPECT_EQ(a["confidence"], 0.4);
  EXPECT_EQ(b["confidence"], 0.033333);
  EXPECT_EQ(lib["training_cycles"].size(), 2U);
}

TEST(ClassFit, OneWeighedReadingOfFourHundredMinutesIsFullyTrusted) {
  Json o = Json::object();
  o["observation_id"] = "m1";
  o["cycle_key"] = "3:1";
  o["target_fraction"] = 0.5;
  o["weight"] = 1.0;
  o["classes"] = parse_json(R"({"c": {"raw_score": 50, "minutes": 400}})");
  // There are no cycles, so the capacity is the reference of 100. The reading's raw score of 50 is
  // just the half that its target fraction names.
  const ClassLibrary lib = fit_class_library(empty_class_library(), {}, {o}, "m", inputs(100.0));
  EXPECT_EQ(lib["classes"]["c"]["confidence"], 1.0);
  EXPECT_EQ(lib["classes"]["c"]["support_observations"], 1);
  EXPECT_EQ(lib["classes"]["c"]["support_cycles"], 0);
  // An excluded reading takes no part.
  LearningInputs in = inputs(100.0);
  // Readings are excluded by their observation_id. This was the sole source of class c, so no
  // class is left.
  in.excluded_measurement_ids = {"m1"};
  EXPECT_TRUE(fit_class_library(empty_class_library(), {}, {o}, "m", in)["classes"].empty());
}

// Each case takes away the source that the case before relied on: first the cycles' totals, then
// the reference, then the previous capacity. Totals of 0 or below do not count as a capacity.
TEST(ClassFit, TheCapacityLadder) {
  struct Case {
    const char* name;
    std::vector<Json> cycles;
    std::optional<double> reference;
    Json previous;  // the starting library's capacity
    std::optional<double> capacity;  // none: the fit fails
  };
  const Case cases[] = {
      {"the median of the cycles", {training_cycle("1:1", 90), training_cycle("2:1", 110)}, 100.0, 50.0, 100.0},
      {"no positive total: the reference", {training_cycle("1:1", 0)}, 80.0, 50.0, 80.0},
      {"no reference: the previous library's", {training_cycle("1:1", -3)}, std::nullopt, 50.0, 50.0},
      {"nothing", {training_cycle("1:1", 0)}, std::nullopt, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassLibrary start = empty_class_library();
    // The previous capacity is not one of the inputs; the fit takes it from the library it starts
    // with.
    start["capacity_raw_score"] = c.previous;
    if (!c.capacity) {
      // Caught by hand to check both the type and the exact message.
      try {
        fit_class_library(start, c.cycles, {}, "m", inputs(c.reference));
        ADD_FAILURE() << "no failure";
      } catch (const NoCapacityError& e) {
        EXPECT_STREQ(e.what(), "Keine gueltige Rohkapazitaet ermittelbar");
      }
      continue;
    }
    EXPECT_EQ(fit_class_library(start, c.cycles, {}, "m", inputs(c.reference))["capacity_raw_score"], *c.capacity);
  }
}

// The reference's first cycle is the oldest of its newest eligible cycles, newest by the start
// time in the key: after a migration the numbers start again at 1 below the old ones.
TEST(ClassFit, TheReferenceBeganWithTheOldestOfItsNewestEligibleCycles) {
  // Cycles 1 and 2 carry later start times than 14 to 16 and so count as newer despite their lower
  // numbers. The start time 0, the key without a colon and the entry that is no object must not be
  // counted.
  const Json decisions = parse_json(R"({
      "14:1772000000": {"eligible": true},
      "15:1772100000": {"eligible": true},
      "16:1772200000": {"eligible": false},
      "1:1772300000": {"eligible": true},
      "2:1772400000": {"eligible": true},
      "3:0": {"eligible": true},
      "x": {"eligible": true},
      "4:1772500000": "no object"})");
  struct Case {
    long long count;
    std::optional<long long> since;
  };
  // The eligible starts from the newest down are 1772400000, 1772300000, 1772100000 and
  // 1772000000, and the count picks its place in that row. A count of 5 finds four, so the
  // beginning is unknown.
  const Case cases[] = {
      {0, std::nullopt},
      {1, 1772400000},
      {2, 1772300000},
      {3, 1772100000},  // past the cycle that was not eligible
      {4, 1772000000},
      {5, std::nullopt},  // began before the oldest decision kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(reference_first_cycle_start(c.count, decisions), c.since);
  }
  // Decisions that are not an object give no start instead of an error.
  EXPECT_EQ(reference_first_cycle_start(1, Json::array()), std::nullopt);
}

// After a recalibration the library's old cycles and the old tank's readings belong to another
// capacity: every fit leaves them out, the cycle that began the reference and every later one
// stay, and so does a key whose start cannot be read.
TEST(ClassFit, CyclesAndReadingsFromBeforeTheReferenceTakeNoPart) {
  const Json classes = parse_json(R"({"a": {"raw_score": 100, "minutes": 100}})");
  const Json new_classes = parse_json(R"({"a": {"raw_score": 260, "minutes": 260}})");
  const std::vector<Json> cycles = {
      training_cycle("14:1772000000", 150, classes),
      training_cycle("15:1772100000", 260, new_classes),
      training_cycle("16:1772200000", 262, new_classes),
      training_cycle("unknown", 258, new_classes),
  };
  // A reading has no start time of its own: its cycle_key decides on which side of the reference
  // it falls.
  Json old_reading = Json::object();
  old_reading["observation_id"] = "old";
  old_reading["cycle_key"] = "14:1772000000";
  old_reading["target_fraction"] = 0.5;
  old_reading["classes"] = classes;
  Json new_reading = old_reading;
  new_reading["observation_id"] = "new";
  new_reading["cycle_key"] = "16:1772200000";
  struct Case {
    const char* name;
    std::optional<long long> since;
    std::vector<std::string> cycles;
    std::vector<std::string> observations;
    double capacity;
  };
  // With all four cycles the median of 150, 258, 260 and 262 is 259; without cycle 14 it is 260,
  // the middle of 258, 260 and 262. The limit is the start of cycle 15 itself, which still belongs
  // to the new reference.
  const Case cases[] = {
      {"no fresh start", std::nullopt, {"14:1772000000", "15:1772100000", "16:1772200000", "unknown"}, {"old", "new"},
       259.0},
      {"began with cycle 15", 1772100000, {"15:1772100000", "16:1772200000", "unknown"}, {"new"}, 260.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LearningInputs in = inputs(260.0);
    in.tuning.max_deviation_ratio = 1.0;  // the window alone keeps everything here
    in.reference_since = c.since;
    const ClassLibrary lib = fit_class_library(empty_class_library(), cycles, {old_reading, new_reading}, "m", in);
    std::vector<std::string> kept;
    for (const Json& k : lib["training_cycles"]) {
      kept.push_back(k["cycle_key"]);
    }
    std::vector<std::string> observed;
    for (const Json& o : lib["training_observations"]) {
      observed.push_back(o["observation_id"]);
    }
    EXPECT_EQ(kept, c.cycles);
    EXPECT_EQ(observed, c.observations);
    EXPECT_EQ(lib["capacity_raw_score"], c.capacity);
    // The unfiltered list still holds cycle 14, so it predates the reference as soon as there is a
    // start to compare with. The fitted library no longer does, which means that one fit settles
    // the matter.
    EXPECT_EQ(library_predates_reference(c.since, ClassLibrary{{"training_cycles", cycles}}), c.since.has_value());
    EXPECT_FALSE(library_predates_reference(c.since, lib));
  }
}

class ClassLibraryFiles : public ConfigTest {
 protected:
  // The fixed time appears in the names of the files that are set aside.
  ClassLibraryFiles() { root.clock().set_local("2026-03-04 05:06:07"); }
};

TEST_F(ClassLibraryFiles, AggregationSkipsWhatDoesNotCountAndCarriesTheMoisture) {
  const std::string path = "/var/www/html/raw.jsonl";
  // By default a row belongs to cycle 3 begun at 100, the one that is aggregated; the last two
  // arguments make it a stranger. Without indentation the object stays on one line, as a .jsonl
  // file needs.
  const auto row = [](long long ts, double inc, const char* key, bool moisture, long long cycle = 3,
                      long long started = 100) {
    return json_text(Json{{"cycle_id", cycle}, {"cycle_started_ts", started}, {"ts", ts}, {"dt_s", 60},
                          {"raw_increment", inc}, {"class_key", key}, {"moisture_entry", moisture}},
                     JsonFormat{.indent = std::nullopt}) +
           "\n";
  };
  // The increments are powers of two, so a row counted by mistake can be told from the sum.
  // Counted are 1 + 2 + 4 + 8 = 15. Left out are the broken line, the rows of cycle 2 and of the
  // start 7, the times 0 and 9999 outside 100 to 1000, and the negative increment.
  root.write(path, row(200, 1.0, "compressor|t20.0|ah9.0|stable|m0", false) +
                       row(260, 2.0, "compressor|t20.0|ah9.0|stable|m0", false) + "{not json\n" +
                       row(320, 0.0, "fan|t20.0|ah9.0|stable|m0", true) +
                       row(380, 4.0, "compressor|t20.0|ah9.0|stable|m0", false) +
                       row(440, 8.0, "x", false) + row(500, 16.0, "a", false, 2) + row(560, 32.0, "a", false, 3, 7) +
                       row(0, 64.0, "a", false) + row(9999, 128.0, "a", false) + row(620, -1.0, "a", false));
  const CycleAggregate a = aggregate_raw_cycle(root.path(path), 3, 100, 1000);
  EXPECT_EQ(a.raw_total, 15.0);
  // The moisture row adds no score and no class of its own, but from then on the compressor rows
  // count under m1 instead of m0. That splits them into 3.0 over two rows of 60 s and 4.0 over
  // one; "x" has no such ending and keeps its key.
  EXPECT_TRUE(a.moisture_context);
  EXPECT_EQ(json_text(a.classes, JsonFormat{.indent = std::nullopt}),
            R"({"compressor|t20.0|ah9.0|stable|m0":{"raw_score":3.0,"minutes":2.0},)"
            R"("compressor|t20.0|ah9.0|stable|m1":{"raw_score":4.0,"minutes":1.0},"x":{"raw_score":8.0,"minutes":1.0}})");
  // A file that does not exist reads as a cycle without data.
  const CycleAggregate missing = aggregate_raw_cycle(root.path("/var/www/html/none.jsonl"), 3, 100, 1000);
  EXPECT_EQ(missing.raw_total, 0.0);
  EXPECT_TRUE(missing.classes.empty());
}

TEST_F(ClassLibraryFiles, SanitisingAgainstAMedianOfOneHundred) {
  ClassLibrary lib = empty_class_library();
  lib["schema_version"] = 2;
  lib["model_version"] = "old";
  const Json classes = parse_json(R"({"a": {"raw_score": 1, "minutes": 1}})");
  lib["training_cycles"] = {training_cycle("k24", 24, classes), training_cycle("k30", 30, classes),
                            training_cycle("k150", 150, classes), training_cycle("k151", 151, classes)};
  const SanitizedLibrary s = sanitize_class_library(lib, inputs(100.0));
  EXPECT_TRUE(s.changed);
  // Two filters work one after the other. Sanitising removes 24 but leaves 30, so three cycles
  // remain; the fit that follows has a narrower window around 100, which keeps 150 and drops 30
  // and 151.
  EXPECT_EQ(s.removed_cycle_keys, std::vector<std::string>{"k24"});
  EXPECT_EQ(s.remaining_cycles, 3U);
  std::vector<std::string> fitted;
  for (const Json& c : s.library["training_cycles"]) {
    fitted.push_back(c["cycle_key"]);
  }
  EXPECT_EQ(fitted, std::vector<std::string>{"k150"});
  EXPECT_EQ(s.library["model_version"], "old-sanitized-1773100000");

  // Through the tracker: the library is written once with its event, and a clean one not at all.
  root.write(tank_library_path, json_text(lib));
  // The first tracker leaves a status file behind, into which the reference median is written by
  // hand. The second reads it at construction and has something to measure the library against.
  const std::shared_ptr<FillScoreTracker> t = [&] {
    capturing_tracker(root);
    Json state = parse_json(root.read("/var/www/html/damvex_fuellstand/damvex_fuellstand_status.json"));
    state["full_ref_median"] = 100.0;
    root.write("/var/www/html/damvex_fuellstand/damvex_fuellstand_status.json", json_text(state));
    return std::make_shared<FillScoreTracker>(root.path(tank_dir), TrackerTuning{}, analysis_at_once);
  }();
  const std::vector<Json> sanitized = tank_events(root, "class_library_sanitized");
  ASSERT_EQ(sanitized.size(), 1U);
  EXPECT_EQ(sanitized[0]["context"]["removed_cycle_keys"], Json({"k24"}));
  EXPECT_EQ(sanitized[0]["context"]["remaining_cycles"], 3);
  EXPECT_EQ(sanitized[0]["context"]["reference_capacity_score"], 100.0);
  // The file holds the one cycle that was fitted, while the event counts the three that passed the
  // sanitising.
  EXPECT_EQ(parse_json(root.read(tank_library_path))["training_cycles"].size(), 1U);
  struct stat before{};
  ::stat(root.path(tank_library_path).c_str(), &before);
  t->on_tank_manually_emptied({{"reason", "user_pressed_reset"}});
  struct stat after{};
  ::stat(root.path(tank_library_path).c_str(), &after);
  // Replacing the file through a renamed temporary would give it a new inode, so the same number
  // shows that the emptying did not write the library again.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(tank_events(root, "class_library_sanitized").size(), 1U);
}

TEST_F(ClassLibraryFiles, ADamagedLibraryIsKeptAsideAndTheEmptyOneUsed) {
  const std::string whole = json_text(empty_class_library());
  struct Case {
    std::string bytes;
    bool event;
  };
  int n = 0;
  // Both cut-off texts fail to parse and raise an event. "[]" is valid JSON of the wrong type: it
  // is set aside as well, but without the event.
  for (const Case& c : {Case{"{", true}, Case{"[]", false}, Case{whole.substr(0, whole.size() / 2), true}}) {
    SCOPED_TRACE(c.bytes);
    root.write(tank_library_path, c.bytes);
    const std::shared_ptr<FillScoreTracker> t = capturing_tracker(root);
    EXPECT_EQ(t->active_class_library(), empty_class_library());
    EXPECT_FALSE(root.exists(tank_library_path));
    // The rounds share one time stamp and the earlier copies stay in the folder, so the names go
    // on with _2 and _3 instead of overwriting what was kept.
    const std::string kept = std::string("damvex_fuellstand_classes_corrupt_20260304_050607") +
                             (n == 0 ? "" : "_" + std::to_string(n + 1)) + ".json";
    EXPECT_EQ(root.read(std::string(tank_dir) + "/" + kept), c.bytes);
    EXPECT_NE(verbose().find("Klassenbibliothek gesichert als " + kept), std::string::npos) << verbose();
    EXPECT_EQ(tank_events(root, "class_library_load_failed").size(), c.event ? 1U : 0U);
    ++n;
  }
}

TEST_F(ClassLibraryFiles, MembersOfAnotherTypeReadAsMissing) {
  ClassLibrary lib = parse_json(R"({"model_version": "m", "capacity_raw_score": 50.0,
    "classes": {"a": 3, "b": {"factor": "1.4", "confidence": 0.5}, "c": {"factor": 1.2, "confidence": 1}},
    "training_cycles": {"1:1": {}}, "training_observations": 5})");
  // Only the unfit part is taken out: a is no object and goes as a whole, b loses its factor but
  // keeps its confidence, and c stays as it is. The two lists become empty arrays, so later code
  // can walk through them.
  mend_class_library(lib, "damvex_fuellstand_classes.json");
  EXPECT_EQ(compact(lib["classes"]), R"({"b":{"confidence":0.5},"c":{"factor":1.2,"confidence":1}})");
  EXPECT_EQ(lib["training_cycles"], Json::array());
  EXPECT_EQ(lib["training_observations"], Json::array());
  for (const char* member : {"classes.a\" hat nicht den Typ Objekt", "classes.b.factor\" hat nicht den Typ Zahl",
                             "training_cycles\" hat nicht den Typ Liste", "training_observations\" hat nicht den Typ Liste"}) {
    EXPECT_NE(verbose().find(std::string("damvex_fuellstand_classes.json: Element \"") + member), std::string::npos)
        << member << "\n" << verbose();
  }

  // Through the tracker: a class whose factor reads as missing counts with the factor 1.
  root.write(tank_library_path, R"({"model_version": "m", "capacity_raw_score": 50.0,
    "classes": {"compressor|t20.0|ah9.0|unknown|m0": {"factor": "x", "confidence": 1}},
    "training_observations": {"o": 1}})");
  const std::shared_ptr<FillScoreTracker> t = capturing_tracker(root);
  // The confidence of 1 is valid, so the result comes from the missing factor and not from a lack
  // of trust in the class.
  EXPECT_EQ(t->_factor_for_class("compressor|t20.0|ah9.0|unknown|m0"), 1.0);
  EXPECT_EQ(t->active_class_library()["training_observations"], Json::array());
}

}  // namespace
}  // namespace damvex::testing
