/*
 * Checks how manual exclusions of tank cycles and readings change what the class library learns
 * from: tests write state, event, raw and override files under a fixture root, call the tracker
 * and read the files back. The fixture puts the device in cycle 3 and collects started analyses,
 * so a test chooses when they run; the last test uses real threads instead. A full tank leads to a
 * candidate file, the emptying publishes it as the library, and an override call refits both.
 * Model versions and kept file names carry the fake clock's time, so the clock must stand still
 * between a call and the checks that rebuild those names.
 */
#include "tank/learning_overrides.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/process/threads.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/config_fixture.hpp"
#include "support/tank_log.hpp"
#include "tank/fill_score_tracker.hpp"
#include "tank/manual_measurements.hpp"
#include "tank/tank_store.hpp"

namespace damvex::testing {
namespace {

using Json = nlohmann::ordered_json;

// These paths are relative to the fixture root, as root.read and root.write take them; the code
// under test gets the full path through root.path.
const std::string dir = tank_dir;
const std::string cycles_path = dir + "/damvex_fuellstand_cycle_overrides.json";
const std::string readings_path = dir + "/damvex_fuellstand_measurement_overrides.json";

// Keeps the library's order, so comparisons also check the order of the cycles. An entry without a
// key yields an empty string instead of being dropped, which makes it show up in a failed
// comparison. A missing array gives the same empty result as an empty one.
std::vector<std::string> cycle_keys(const Json& library) {
  std::vector<std::string> keys;
  for (const Json& c : library.value("training_cycles", Json::array())) {
    keys.push_back(c.value("cycle_key", ""));
  }
  return keys;
}

// Works like cycle_keys on the readings: an entry without an id stays visible as an empty string,
// and a missing array counts as empty.
std::vector<std::string> observation_ids(const Json& library) {
  std::vector<std::string> ids;
  for (const Json& o : library.value("training_observations", Json::array())) {
    ids.push_back(o.value("observation_id", ""));
  }
  return ids;
}

// A device in cycle 3 of its tank, whose class analyses are held back until the test runs them.
class LearningOverrides : public ConfigTest {
 protected:
  LearningOverrides() { root.clock().set_local("2026-03-04 05:06:07"); }

  // The tracker takes its state from disk, so the file is edited before the returned tracker is
  // built. Each member of state_over replaces the whole top-level member of that name. An existing
  // state file is kept and only patched, which lets a test prepare the directory itself first.
  std::unique_ptr<FillScoreTracker> start(const Json& state_over = Json::object()) {
    if (!root.exists(tank_state_path)) {
      // The tracker returned here is dropped at once; the call is made for the state file it
      // leaves behind, which the next step reads.
      capturing_tracker(root, started);
    }
    Json s = parse_json(root.read(tank_state_path));
    for (const auto& [k, v] : state_over.items()) {
      s[k] = v;
    }
    root.write(tank_state_path, json_text(s));
    return reopen();
  }
  // The starter passed in puts analyses into held.bodies instead of running them, so nothing is
  // analysed until held.run() is called.
  std::unique_ptr<FillScoreTracker> reopen() {
    return std::make_unique<FillScoreTracker>(root.path(tank_dir), TrackerTuning{}, held.starter());
  }
  // The clock moves on after each call, so no two minutes share a timestamp. The default of two
  // minutes at 10.0 adds up to 20.0, the value several tests seed as full_ref_median.
  void minutes(FillScoreTracker& t, int n = 2) {
    for (int i = 0; i < n; ++i) {
      t.add_minute(10.0, true, true, false, 9.5, 20.0, 300);
      root.clock().advance(60);
    }
  }
  // One full tank of the running cycle: the analysis runs, the emptying publishes it.
  void full_cycle(FillScoreTracker& t) {
    minutes(t);
    t.on_tank_full({{"full_detect_reason", "power_pattern"}});
    // Has to run before the emptying: the analysis leaves the candidate that on_tank_emptied then
    // publishes.
    held.run();
    root.clock().advance(60);
    t.on_tank_emptied({{"reason", "power_recovery_after_full"}});
  }
  // The raw minutes of a past cycle: increments of 10 at the given times.
  void raw(const std::string& key, const std::vector<long long>& times) {
    // The key must be valid, because the optional is dereferenced without a test. "2:1772000000"
    // gives id 2 and start 1772000000, and so the file name cycle_2_1772000000.jsonl.
    const auto [id, cycle_started] = *parse_cycle_key(key);
    std::string text;
    for (const long long ts : times) {
      text += Json{{"ts", ts},
                             {"cycle_id", id},
                             {"cycle_started_ts", cycle_started},
                             {"dt_s", 60},
                             {"class_key", "compressor|t20.0|ah9.0|stable|m0"},
                             {"raw_increment", 10.0},
                   {"moisture_entry", false}}
                  .dump() +
              "\n";
    }
    root.write(dir + "/damvex_fuellstand_raw/cycle_" + std::to_string(id) + "_" + std::to_string(cycle_started) +
                   ".jsonl",
               text);
  }
  Json returned(double water) const {
    return Json{{"method", "weight"}, {"final_result", "returned"}, {"water_ml", water}};
  }
  // Tests that expect a reading to become a training observation call this before recording it.
  // With 2000 ml as the full volume, a reading of 600 ml is 30 percent of a tank.
  void references() {
    root.write(tank_references_path, json_text(Json{{"schema_version", 1}, {"full_volume_ml", 2000.0}}));
  }
  Json library() { return parse_json(root.read(tank_library_path)); }
  // Reads the clock when the expectation is evaluated, so it matches only if no time has passed
  // since the refit that wrote the version.
  std::string version(const char* what) const { return std::to_string(_utc_ts()) + what; }
  std::string key() const { return "3:" + std::to_string(started); }
  // Takes the key by value because it is edited in place: "3:1772500000" becomes
  // class_candidate_3_1772500000.json, without a colon in the file name.
  static std::string candidate_of(std::string cycle_key) {
    std::replace(cycle_key.begin(), cycle_key.end(), ':', '_');
    return dir + "/damvex_fuellstand_candidates/class_candidate_" + cycle_key + ".json";
  }
  bool logged(const std::string& text) { return verbose().find(text) != std::string::npos; }
  // Returns a fixed text when nothing is thrown, so a comparison with the expected message fails
  // readably. Only Error is caught; any other exception reaches the test framework and fails the
  // test there.
  std::string thrown(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.what();
    }
    return "(nothing thrown)";
  }

  // Before the clock's time: every later cycle begins after it.
  const long long started = 1772500000;
  // As a fixture member it outlives the trackers, which are locals of the test bodies and received
  // its starter.
  HeldAnalyses held;
};

TEST_F(LearningOverrides, OnlyTheBooleanFalseExcludes) {
  const TankPaths paths = get_paths(root.path(tank_dir));
  // With no file present, loading yields the empty default structure and not an error.
  EXPECT_EQ(tank_load_cycle_overrides(paths), Json({{"schema_version", 1}, {"cycles", Json::object()}}));
  // Six shapes of entry, of which only "1:1" excludes: the number 0, the string "false", a bare
  // false in place of the object and an empty object all leave the cycle in use. The file has no
  // schema_version, which loading fills in as 1.
  root.write(cycles_path, R"({"cycles": {"1:1": {"use_for_learning": false}, "2:1": {"use_for_learning": 0},
    "3:1": {"use_for_learning": "false"}, "4:1": {"use_for_learning": true}, "5:1": false, "6:1": {}}})");
  EXPECT_EQ(tank_excluded_cycle_keys(paths), std::set<std::string>{"1:1"});
  EXPECT_TRUE(tank_cycle_is_excluded(paths, "1:1"));
  EXPECT_FALSE(tank_cycle_is_excluded(paths, "2:1"));
  EXPECT_EQ(tank_load_cycle_overrides(paths)["schema_version"], 1);

  root.write(readings_path, R"({"schema_version": 1, "measurements": {"3:17:20:s1": {"use_for_learning": false}}})");
  EXPECT_TRUE(tank_measurement_is_excluded(paths, std::string("3:17:20:s1")));
  // A reading given as an object is identified by cycle key, timestamp and session joined with
  // colons: "3:17", 20 and "s1" give "3:17:20:s1". With 21 as the timestamp it is a different
  // reading.
  EXPECT_TRUE(tank_measurement_is_excluded(paths, Json{{"cycle_key", "3:17"}, {"ts", 20}, {"session_id", "s1"}}));
  EXPECT_FALSE(tank_measurement_is_excluded(paths, Json{{"cycle_key", "3:17"}, {"ts", 21}, {"session_id", "s1"}}));
  EXPECT_FALSE(tank_measurement_is_excluded(paths, std::string()));
  // A map member that is no object holds nothing.
  root.write(readings_path, R"({"schema_version": 1, "measurements": ["3:17:20:s1"]})");
  EXPECT_TRUE(tank_excluded_measurement_ids(paths).empty());
}

TEST_F(LearningOverrides, AnUnreadableFileExcludesNothingAndIsKeptAtTheNextSave) {
  const TankPaths paths = get_paths(root.path(tank_dir));
  // One row per override file, so that both go through the same steps: read while broken, check
  // the log, save, and look for the kept copy.
  struct Case {
    std::string path;
    const char* line;
    std::function<std::set<std::string>()> excluded;
    std::function<void()> save;
    // The suffix is the fixture clock's local time; 05:06:07 ends up as 050607.
    const char* kept;
  };
  const Case cases[] = {
      {cycles_path, "] : Zyklussperren unlesbar: ", [&] { return tank_excluded_cycle_keys(paths); },
       [&] { tank_save_cycle_overrides(paths, tank_load_cycle_overrides(paths)); },
       "/damvex_fuellstand_cycle_overrides_corrupt_20260304_050607.json"},
      {readings_path, "] : Messwertsperren unlesbar: ",
       [&] { return tank_excluded_measurement_ids(paths); },
       [&] { tank_save_measurement_overrides(paths, tank_load_measurement_overrides(paths)); },
       "/damvex_fuellstand_measurement_overrides_corrupt_20260304_050607.json"},
  };
  for (const Case& c : cases) {
    // The first text does not parse; the second is valid JSON but no object. Both have to be
    // treated as unreadable.
    for (const char* bad : {"{broken", "[1]"}) {
      SCOPED_TRACE(c.path + " " + bad);
      // The clock does not move between the two passes, so both produce the same kept name.
      // Without the removal, the copy from the first pass could satisfy the existence check of the
      // second.
      std::filesystem::remove(root.path(dir + c.kept));
      root.write(c.path, bad);
      EXPECT_TRUE(c.excluded().empty());
      EXPECT_TRUE(logged(c.line)) << verbose();
      // Reading alone leaves the broken file where it is; only the save below moves its content
      // aside.
      EXPECT_EQ(root.read(c.path), bad);
      c.save();
      ASSERT_TRUE(root.exists(dir + c.kept));
      EXPECT_EQ(root.read(dir + c.kept), bad);
      // The save starts from the empty default, and the ordered JSON type makes this a check of
      // the member order too.
      EXPECT_EQ(keys_of(parse_json(root.read(c.path))),
                (std::vector<std::string>{"schema_version", "updated_ts",
                                          c.path == cycles_path ? "cycles" : "measurements"}));
    }
  }
}

TEST_F(LearningOverrides, CycleKeys) {
  std::unique_ptr<FillScoreTracker> t = start({{"full_ref_median", 20.0}});
  // Refused are a zero in either part, a missing or third part, an exponent, a sign, letters, an
  // empty key, and numbers of twenty nines, which do not fit into 64 bits.
  for (const char* bad : {"0:1700000000", "12:0", "12", "12:17e8", "1:99999999999999999999", "99999999999999999999:1",
                          "", "1:2:3", "+1:2", "a:b"}) {
    EXPECT_EQ(thrown([&] { t->set_cycle_learning_override(bad, true, "r1"); }), "Ungueltiger Tankzyklus-Schluessel")
        << bad;
  }
  // The key is checked before anything is stored, so a refused call leaves neither an override
  // file nor an event.
  EXPECT_FALSE(root.exists(cycles_path));
  EXPECT_TRUE(tank_event_types(root).empty());
  // Blanks and tabs around the key are trimmed, and the trimmed form is what gets stored.
  t->set_cycle_learning_override(" \t12:1700000000 ", true, "r1");
  EXPECT_EQ(keys_of(parse_json(root.read(cycles_path))["cycles"]), std::vector<std::string>{"12:1700000000"});
  EXPECT_EQ(tank_events(root, "tank_cycle_manually_excluded").at(0)["cycle_id"], 12);
}

TEST_F(LearningOverrides, ExcludingACycleInNoLibrary) {
  std::unique_ptr<FillScoreTracker> t = start({{"full_ref_median", 20.0}});
  full_cycle(*t);
  ASSERT_EQ(cycle_keys(library()), std::vector<std::string>{key()});
  // Moves the clock away from the time of the publication, so the version expected below can only
  // come from the exclusion's own refit.
  root.clock().advance(100);
  const CycleOverrideResult r = t->set_cycle_learning_override("7:1770000000", true, "r1", "");
  // The null means that the system has no judgement of this cycle, which differs from false. The
  // counts describe the library after the refit; its one cycle is the device's own cycle 3,
  // untouched by the foreign key.
  EXPECT_EQ(r.json(), Json({{"automatic_eligible", nullptr},
                            {"restored_to_model", false},
                            {"training_cycles", 1},
                            {"training_observations", 0}}));
  const Json entry = parse_json(root.read(cycles_path))["cycles"]["7:1770000000"];
  // The empty reason passed in is replaced by the default text, both here and in the event.
  EXPECT_EQ(entry, Json({{"use_for_learning", false},
                         {"updated_ts", _utc_ts()},
                         {"request_id", "r1"},
                         {"reason", "manual_user_exclusion"}}));
  EXPECT_EQ(library()["model_version"], version("-manual-cycle-exclude"));
  EXPECT_EQ(cycle_keys(library()), std::vector<std::string>{key()});
  const Json e = tank_events(root, "tank_cycle_manually_excluded").at(0);
  EXPECT_EQ(e["cycle_id"], 7);
  EXPECT_EQ(e["cycle_key"], "7:1770000000");
  EXPECT_EQ(e["context"], Json({{"automatic_eligible", nullptr},
                                 {"reason", "manual_user_exclusion"},
                                 {"request_id", "r1"},
                                 {"restored_to_model", false},
                                 {"training_cycles", 1},
                                 {"training_observations", 0}}));
  EXPECT_TRUE(logged("[Tank-Analyse][set_cycle_learning_override] : manuelle Zyklusfreigabe cycle_key=7:1770000000 "
                     "aktion=sperren automatisch=None im_modell=False"))
      << verbose();
  // Restoring a free key only refits; the other entries keep their order.
  t->set_cycle_learning_override("8:1770000000", true, "r2", std::string(250, 'x'));
  t->set_cycle_learning_override("9:1770000000", true, "r3");
  t->set_cycle_learning_override("8:1770000000", false, "r4");
  // By now the key has no entry left, yet the call succeeds and reports an event again, hence two
  // removal events below.
  t->set_cycle_learning_override("8:1770000000", false, "r5");
  const Json stored = parse_json(root.read(cycles_path))["cycles"];
  EXPECT_EQ(keys_of(stored), (std::vector<std::string>{"7:1770000000", "9:1770000000"}));
  EXPECT_EQ(tank_events(root, "tank_cycle_manual_exclusion_removed").size(), 2U);
  EXPECT_EQ(library()["model_version"], version("-manual-cycle-restore"));
}

TEST_F(LearningOverrides, AnExcludedTrainingCycleLeavesTheLibraryAndEveryCandidate) {
  references();
  std::unique_ptr<FillScoreTracker> t = start();
  minutes(*t);
  const Json reading = tank_record_manual_measurement(*t, returned(600), {{"session_id", "s1"}});
  full_cycle(*t);
  ASSERT_EQ(cycle_keys(library()), std::vector<std::string>{key()});
  ASSERT_EQ(observation_ids(library()), std::vector<std::string>{tank_measurement_id(reading)});
  // Read after the emptying, when cycle 4 is the running one; earlier it would have been the key
  // of cycle 3.
  const std::string key4 = t->_cycle_learning_key();
  minutes(*t);
  t->on_tank_full({{"full_detect_reason", "power_pattern"}});
  held.run();
  const std::string candidate4 = candidate_of(key4);
  // Cycle 4 is now staged but not published: its candidate already contains cycle 3, while the
  // library still holds cycle 3 alone. The exclusion has to reach both files.
  ASSERT_EQ(cycle_keys(parse_json(root.read(candidate4))), (std::vector<std::string>{key(), key4}));

  const CycleOverrideResult r = t->set_cycle_learning_override(key(), true, "r1", "Waesche");
  // The system's own judgement is reported even though the user overrules it. Both counts are zero
  // because the library contained nothing but cycle 3 and its reading.
  EXPECT_EQ(r.automatic_eligible, std::optional<bool>(true));
  EXPECT_FALSE(r.restored_to_model);
  EXPECT_EQ(r.training_cycles, 0U);
  EXPECT_EQ(r.training_observations, 0U);
  EXPECT_TRUE(cycle_keys(library()).empty());
  EXPECT_TRUE(observation_ids(library()).empty());
  const Json candidate = parse_json(root.read(candidate4));
  // The candidate loses the excluded cycle and its reading but keeps its own cycle, so it can
  // still be published.
  EXPECT_EQ(cycle_keys(candidate), std::vector<std::string>{key4});
  EXPECT_TRUE(observation_ids(candidate).empty());
  EXPECT_TRUE(candidate["model_version"].get<std::string>().ends_with("-manual-override-" + std::to_string(_utc_ts())))
      << candidate["model_version"];
  EXPECT_EQ(tank_events(root, "tank_cycle_manually_excluded").at(0)["context"]["reason"], "Waesche");

  // Cycle 4 is published, then cycle 5's analysis fits from it: cycle 3 stays out.
  root.clock().advance(60);
  t->on_tank_emptied({{"reason", "power_recovery_after_full"}});
  full_cycle(*t);
  const std::vector<std::string> keys = cycle_keys(library());
  // Cycles 4 and 5 make two. A third entry would mean that the later fit had brought cycle 3 back.
  EXPECT_EQ(keys.size(), 2U);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), key()), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), key4), 1);
}

// Cycle 2 lies in the past and is excluded; what the system judged of it decides its return.
TEST_F(LearningOverrides, RestoringACycle) {
  const std::string k = "2:1772000000";
  const long long full = 1772000600;
  // Builds one event line of cycle 2; members in extra are added to the common ones or replace
  // them.
  const auto ev = [&](const char* type, long long ts, Json extra = Json::object()) {
    Json e{{"schema_version", 3}, {"ts", ts}, {"type", type}, {"cycle_id", 2}, {"cycle_key", k}};
    for (const auto& [m, v] : extra.items()) {
      e[m] = v;
    }
    return e.dump();
  };
  const std::string tank_full = ev("tank_full", full, {{"accepted_for_ref", nullptr}});
  const std::string validated = ev("tank_full_validated", full + 3600, {{"training_eligible", true}});
  const std::string not_eligible = ev("tank_full_validated", full + 3600, {{"training_eligible", false}});
  // Written without the helper because this event carries the cycle key inside its context and not
  // at the top level, so the lookup has to find it there.
  const std::string discarded = Json{{"ts", full + 3600},
                                               {"type", "tank_cycle_discarded"},
                                               {"cycle_id", 2},
                                               {"context", {{"cycle_key", k}, {"reason", "manual_partial_empty"}}}}
                                      .dump();
  // The last two fields are the expected results: automatic is the system's judgement, empty if
  // there is none, and restored says whether the cycle returns to the library. A return needs a
  // judgement of true and the raw file as well.
  struct Case {
    const char* name;
    std::vector<std::string> current;  // lines of the event log
    std::vector<std::string> rotated;  // lines of an older, rotated log
    Json decision;                     // null: none
    bool raw_file;
    std::optional<bool> automatic;
    bool restored;
  };
  // A stored decision outranks the events; without one, the validation or discard event decides;
  // with neither, the judgement stays empty and the cycle stays out. The unparsable "{broken" line
  // must not stop the search through the logs.
  const Case cases[] = {
      {"eligible, with its raw file", {tank_full, validated}, {}, nullptr, true, true, true},
      {"eligible, its raw file gone", {tank_full, validated}, {}, nullptr, false, true, false},
      {"validated not eligible", {tank_full, not_eligible}, {}, nullptr, true, false, false},
      {"discarded", {tank_full, discarded}, {}, nullptr, true, false, false},
      {"the last decision not eligible", {tank_full, validated}, {}, {{"eligible", false}}, true, false, false},
      {"a decision wins over the events", {tank_full, not_eligible}, {}, {{"eligible", true}}, true, true, true},
      {"no decision and no events", {}, {}, nullptr, true, std::nullopt, false},
      {"the full report only in a rotated log", {"{broken", validated}, {tank_full}, nullptr, true, true, true},
      {"no full report: the validation's time", {validated}, {}, nullptr, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, since a library, state or log left by the previous
    // one would change the result. The discarded tracker then writes a fresh state for start() to
    // patch.
    std::filesystem::remove_all(root.path(dir));
    capturing_tracker(root, started).reset();
    references();
    // The reading was taken at 1772000130, between the second raw minute and the full report, so
    // it belongs to the excluded cycle.
    root.write(tank_measurements_path,
               Json{{"schema_version", 2}, {"ts", 1772000130}, {"type", "manual_tank_measurement"},
                              {"score_basis", "complete_cycle_score"}, {"cycle_id", 2}, {"cycle_key", k},
                              {"cycle_started_ts", 1772000000}, {"final_result", "returned"}, {"session_id", "s9"},
                              {"water_ml", 600}}
                       .dump() +
                   "\n");
    // The exclusion is written straight to the file and not through the tracker, so it leaves no
    // event of its own in the log.
    root.write(cycles_path, json_text(Json{{"cycles", {{k, {{"use_for_learning", false}}}}}}));
    std::string current;
    for (const std::string& l : c.current) {
      current += l + "\n";
    }
    // Replaces the whole log, so the search sees just the lines of this case.
    root.write(tank_events_path, current);
    if (!c.rotated.empty()) {
      // Only the first rotated line is written; a case with more of them would need a loop here.
      root.write(dir + "/events_20260301_000000.jsonl", c.rotated[0] + "\n");
    }
    if (c.raw_file) {
      // Two minutes before the full report and one after it.
      raw(k, {1772000060, 1772000120, full + 60});
    }
    std::unique_ptr<FillScoreTracker> t =
        start({{"full_ref_median", 20.0},
               {"training_decisions", c.decision.is_null() ? Json::object() : Json{{k, c.decision}}}});
    const CycleOverrideResult r = t->set_cycle_learning_override(k, false, "r2");
    EXPECT_EQ(r.automatic_eligible, c.automatic);
    EXPECT_EQ(r.restored_to_model, c.restored);
    // A missing file and a file without this key both count as lifted, because either way nothing
    // excludes the cycle.
    EXPECT_FALSE(root.exists(cycles_path) && parse_json(root.read(cycles_path))["cycles"].contains(k));
    const Json lib = library();
    // The reading's registration refits once more.
    EXPECT_EQ(lib["model_version"], c.restored ? "1772000130-measurement-1" : version("-manual-cycle-restore"));
    EXPECT_EQ(cycle_keys(lib), c.restored ? std::vector<std::string>{k} : std::vector<std::string>{});
    EXPECT_EQ(r.training_cycles, c.restored ? 1U : 0U);
    // The cycle's reading comes back with it.
    EXPECT_EQ(observation_ids(lib), c.restored ? std::vector<std::string>{k + ":1772000130:s9"}
                                               : std::vector<std::string>{});
    if (c.restored) {
      const Json& cycle = lib["training_cycles"][0];
      // Tied to the case's name, so renaming that row changes the expected time. Without a full
      // report the validation an hour later marks the end, 1772004200. The raw minute at
      // 1772000660 then falls inside the cycle and the total is 30.0; otherwise only the two
      // earlier minutes count, giving 20.0.
      const long long full_ts = std::string(c.name).starts_with("no full report") ? full + 3600 : full;
      EXPECT_EQ(cycle["full_ts"], full_ts);
      EXPECT_EQ(cycle["raw_total"], full_ts == full ? 20.0 : 30.0);
    }
    // The log line spells the three states None, True and False.
    const std::string automatic = !c.automatic ? "None" : *c.automatic ? "True" : "False";
    EXPECT_TRUE(logged("manuelle Zyklusfreigabe cycle_key=" + k + " aktion=zuruecksetzen automatisch=" + automatic +
                       " im_modell=" + (c.restored ? "True" : "False")))
        << verbose();
  }
}

TEST_F(LearningOverrides, MeasurementIds) {
  std::unique_ptr<FillScoreTracker> t = start();
  // 400 characters of two bytes each, 800 bytes in all. The length limit counts characters: this
  // id passes the check and is merely not found, while one more letter makes it invalid.
  const std::string umlauts_400 = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) {
      s += "\xc3\xa4";
    }
    return s;
  }();
  struct Case {
    std::string id;
    const char* error;
  };
  const Case cases[] = {
      {"", "Ungueltiger Tankmesswert-Schluessel"},
      {"  ", "Ungueltiger Tankmesswert-Schluessel"},
      {umlauts_400 + "a", "Ungueltiger Tankmesswert-Schluessel"},
      {umlauts_400, "Tankmesswert wurde nicht gefunden"},
      {"3:1773100000:1773100100:s1", "Tankmesswert wurde nicht gefunden"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thrown([&] { t->set_measurement_learning_override(c.id, true, "r1", ""); }), c.error) << c.id;
  }
  // Neither an invalid nor an unknown id may leave an override file behind.
  EXPECT_FALSE(root.exists(readings_path));
}

TEST_F(LearningOverrides, TheReadingThatAnchorsTheCycle) {
  references();
  std::unique_ptr<FillScoreTracker> t = start({{"full_ref_median", 20.0}});
  minutes(*t);
  const Json reading = tank_record_manual_measurement(*t, returned(600), {{"session_id", "s1"}});
  const std::string id = tank_measurement_id(reading);
  ASSERT_TRUE(t->_current_measurement_anchor());
  ASSERT_EQ(observation_ids(library()), std::vector<std::string>{id});

  root.clock().advance(100);
  // The blanks around the id are trimmed, as the entry is looked up under the bare id below.
  const MeasurementOverrideResult excluded = t->set_measurement_learning_override(" " + id + " ", true, "r1", "");
  EXPECT_EQ(excluded.json(), Json({{"excluded", true}, {"training_cycles", 0}, {"training_observations", 0}}));
  // The anchor has to go from the state file as well as from memory, or a reopened tracker would
  // take it up again.
  EXPECT_TRUE(parse_json(root.read(tank_state_path))["active_measurement_anchor"].is_null());
  EXPECT_FALSE(t->_current_measurement_anchor());
  EXPECT_TRUE(observation_ids(library()).empty());
  EXPECT_EQ(library()["model_version"], version("-manual-measurement-exclude"));
  EXPECT_EQ(parse_json(root.read(readings_path))["measurements"][id]["reason"], "manual_user_exclusion");
  const Json e = tank_events(root, "manual_measurement_manually_excluded").at(0);
  EXPECT_EQ(e["cycle_id"], 3);
  EXPECT_EQ(e["cycle_key"], key());
  EXPECT_EQ(e["context"], Json({{"measurement_id", id}, {"reason", "manual_user_exclusion"}, {"request_id", "r1"}}));
  EXPECT_TRUE(logged("manueller Messwert gesperrt measurement_id=" + id)) << verbose();

  // Lifting the exclusion undoes all of it: the same reading anchors the cycle again, the
  // observation returns, and the override map is left empty. No cycle has been completed, so the
  // count of training cycles stays zero.
  const MeasurementOverrideResult restored = t->set_measurement_learning_override(id, false, "r2", "");
  EXPECT_EQ(restored.json(), Json({{"excluded", false}, {"training_cycles", 0}, {"training_observations", 1}}));
  ASSERT_TRUE(t->_current_measurement_anchor());
  EXPECT_EQ((*t->_current_measurement_anchor())["measurement_ts"], reading["ts"]);
  EXPECT_EQ(observation_ids(library()), std::vector<std::string>{id});
  EXPECT_EQ(parse_json(root.read(readings_path))["measurements"], Json::object());
  EXPECT_EQ(tank_events(root, "manual_measurement_manual_exclusion_removed").size(), 1U);
  EXPECT_TRUE(logged("manueller Messwert wieder freigegeben measurement_id=" + id)) << verbose();
}

TEST_F(LearningOverrides, ExcludingTheOnlyReadingWithoutACapacityEmptiesTheLibrary) {
  references();
  std::unique_ptr<FillScoreTracker> t = start();
  minutes(*t);
  const Json reading = tank_record_manual_measurement(*t, returned(600), {{"session_id", "s1"}});
  // The premise of the test: no full reference was seeded, so the library has a reading but no
  // capacity. Taking out that reading leaves nothing to fit, and the library must still be
  // rewritten with empty containers so that the old observation does not survive.
  ASSERT_TRUE(library()["capacity_raw_score"].is_null());
  ASSERT_EQ(library()["training_observations"].size(), 1U);
  t->set_measurement_learning_override(tank_measurement_id(reading), true, "r1", "");
  const Json lib = library();
  EXPECT_EQ(lib["model_version"], version("-manual-measurement-exclude"));
  EXPECT_TRUE(lib["capacity_raw_score"].is_null());
  EXPECT_EQ(lib["classes"], Json::object());
  EXPECT_EQ(lib["training_cycles"], Json::array());
  EXPECT_EQ(lib["training_observations"], Json::array());
  EXPECT_EQ(lib["schema_version"], 1);
}

TEST_F(LearningOverrides, AReadingExcludedBesideASlowAnalysis) {
  references();
  std::unique_ptr<FillScoreTracker> t = start();
  minutes(*t);
  const Json reading = tank_record_manual_measurement(*t, returned(600), {{"session_id", "s1"}});
  const std::string id = tank_measurement_id(reading);
  // Kept from before the exclusion, to be put back into the candidate by hand further down.
  const Json observation = library()["training_observations"].at(0);
  t->on_tank_full({{"full_detect_reason", "power_pattern"}});
  ASSERT_EQ(held.bodies.size(), 1U);

  // The analysis is held back: the exclusion waits for it no longer than the join time-out.
  const double before = root.clock().monotonic();
  t->set_measurement_learning_override(id, true, "r1", "");
  // The five seconds pass on the test's clock. Reaching them shows that the call did wait for the
  // running analysis before going on without it.
  EXPECT_GE(root.clock().monotonic() - before, 5.0);
  const std::string candidate = candidate_of(key());
  // The analysis runs only after the exclusion was stored, so the candidate it stages must already
  // lack the reading.
  held.run();
  ASSERT_TRUE(root.exists(candidate));
  EXPECT_TRUE(observation_ids(parse_json(root.read(candidate))).empty());

  // An analysis that read the library before the exclusion stages the reading after the refit;
  // the publish does not keep it.
  Json stale = parse_json(root.read(candidate));
  stale["training_observations"] = Json::array({observation});
  root.write(candidate, json_text(stale));
  root.clock().advance(60);
  t->on_tank_emptied({{"reason", "power_recovery_after_full"}});
  // Shows that the candidate really was published; otherwise the missing reading could simply mean
  // that the library had not changed.
  EXPECT_EQ(tank_events(root, "class_library_published").size(), 1U);
  EXPECT_EQ(cycle_keys(library()), std::vector<std::string>{key()});
  EXPECT_TRUE(observation_ids(library()).empty());
}

// Real waits: each ends when the analysis does, and the tracker outlives its thread.
TEST_F(LearningOverrides, ARealAnalysisThreadBesideTheExclusions) {
  root.clock().set_mode(FakeClock::Mode::FreeRunning);
  references();
  // Prepares the state as start() does, but start() would hand over the starter that holds
  // analyses back.
  capturing_tracker(root, started);
  Json state = parse_json(root.read(tank_state_path));
  state["full_ref_median"] = 20.0;
  root.write(tank_state_path, json_text(state));
  {
    // Built without a starter, so on_tank_full launches a real thread that runs beside the two
    // override calls and the emptying.
    FillScoreTracker t(root.path(tank_dir));
    minutes(t);
    const Json reading = tank_record_manual_measurement(t, returned(600), {{"session_id", "s1"}});
    t.on_tank_full({{"full_detect_reason", "power_pattern"}});
    t.set_measurement_learning_override(tank_measurement_id(reading), true, "r1");
    t.set_cycle_learning_override("7:1770000000", true, "r2");
    t.on_tank_emptied({{"reason", "power_recovery_after_full"}});
  }
  // The library is read only once the threads have ended. Whichever side was faster, the cycle
  // must be published and the excluded reading absent.
  ASSERT_TRUE(await_started_threads());
  EXPECT_EQ(cycle_keys(library()), std::vector<std::string>{key()});
  EXPECT_TRUE(observation_ids(library()).empty());
}

}  // namespace
}  // namespace damvex::testing
