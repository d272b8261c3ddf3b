/*
 * Takes manual weighings of a water tank from the recording call through to what the tracker
 * learns from them. A reading becomes a line in the measurements file and an event. When it can be
 * turned into a fraction of the full volume, it also becomes an anchor for the running cycle and a
 * training observation in the library. Tests and trackers share their state through files under
 * root, so a test prepares the state file before it builds a tracker and often edits files between
 * two trackers. Readings of full tanks feed a manual capacity, which the tracker prefers to its
 * learnt reference.
 */
#include "tank/manual_measurements.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text/json_writer.hpp"
#include "support/config_fixture.hpp"
#include "support/tank_log.hpp"
#include "tank/fill_score_tracker.hpp"
#include "tank/tank_store.hpp"

namespace damvex::testing {
namespace {

using Json = nlohmann::ordered_json;


// A device in cycle 3 of its tank with a learnt reference of 100.
class ManualMeasurements : public ConfigTest {
 protected:
  // The fixed time shows up in the name of the copy kept of a broken references file,
  // 20260304_050607.
  ManualMeasurements() { root.clock().set_local("2026-03-04 05:06:07"); }

  // The first call in a test creates the state file and plants the reference of 100. Later calls
  // find the file and only lay `over` on top, so whatever an earlier case left in the state
  // persists unless `over` names that key.
  std::unique_ptr<FillScoreTracker> start(const Json& over = Json::object()) {
    if (!root.exists(tank_state_path)) {
      capturing_tracker(root, started);
      Json s = parse_json(root.read(tank_state_path));
      s["full_ref_median"] = 100.0;
      root.write(tank_state_path, json_text(s));
    }
    // The overlay has to be on disk before the tracker is built, because construction is when it
    // takes the state from the file.
    state_with(over);
    return reopen();
  }
  // Builds a second tracker on the same directory, as a restart of the program would. It creates
  // no state of its own to start from, so a test that needs cycle 3 goes through start() first.
  std::unique_ptr<FillScoreTracker> reopen() {
    return std::make_unique<FillScoreTracker>(root.path(tank_dir), TrackerTuning{}, analysis_at_once);
  }
  // Replaces whole top-level members and merges nothing below them: an empty object for
  // "training_decisions" wipes the decisions of an earlier case. The state file must exist
  // already, since it is read first.
  void state_with(const Json& over) {
    Json s = parse_json(root.read(tank_state_path));
    for (const auto& [k, v] : over.items()) {
      s[k] = v;
    }
    root.write(tank_state_path, json_text(s));
  }
  void references(const Json& r) { root.write(tank_references_path, json_text(r)); }
  // The clock moves on 60 s after each minute, so a reading recorded next is later than the last
  // minute. The moisture flag goes to the minute with index 1 and therefore needs n of at least 2.
  void minutes(FillScoreTracker& t, int n, double score, bool moisture_at_second = false) {
    for (int i = 0; i < n; ++i) {
      t.add_minute(score, true, true, moisture_at_second && i == 1, 9.5, 20.0, 300);
      root.clock().advance(60);
    }
  }
  Json library() { return parse_json(root.read(tank_library_path)); }
  // The cycle id and the start time joined by a colon, here 3:1773100000. It is the key under
  // which readings, decisions and training cycles refer to the same cycle.
  std::string key() const { return "3:" + std::to_string(started); }
  bool logged(const std::string& text) { return verbose().find(text) != std::string::npos; }
  // A reading that gives the water directly, without a gross weight, so that no empty weight is
  // needed to work out its volume.
  Json returned(double water) {
    return Json{{"method", "weight"}, {"final_result", "returned"}, {"water_ml", water}};
  }

  const long long started = 1773100000;
  const Json session = Json{{"session_id", "s1"}};
};

// Compares the stored line as text, so the order of the members and the spelling of numbers count
// as well as the values. The event must carry the same content as its context.
TEST_F(ManualMeasurements, RecordingStoresTheLineTheEventAndTheReferences) {
  struct Case {
    const char* name;
    Json references;  // null: no file
    bool full;
    Json payload;
    const char* line_tail;  // the line's members after "ts", which sort last but "type" and the copied ones
    std::string middle;     // members between "cycle_started_ts" and "method"
    Json stored;            // the references afterwards, without `updated_ts`; null: no file
  };
  // The first case stores 2450 and 2000 as decimals because nothing was known before. In the
  // second, 1200 of 2000 ml is a ratio of 0.6, so the reading is marked as a partial fill and the
  // full volume stays. Without a given volume the water is gross minus empty weight: 2450 - 450 =
  // 2000.0. With 400 g against 450 g the difference is negative and the line gets no water_ml at
  // all. 2450.25 - 450 = 2000.25 is kept with one decimal and becomes 2000.2, not 2000.3.
  const Case cases[] = {
      {"the first full reading without references sets both full values", nullptr, true,
       {{"method", "weight"}, {"final_result", "emptied"}, {"gross_weight_g", 2450}, {"water_ml", 2000}},
       R"("water_ml":2000})",
       R"("final_result":"emptied","gross_weight_g":2450,)",
       {{"schema_version", 1}, {"full_weight_g", 2450.0}, {"full_volume_ml", 2000.0}, {"source", "manual_measurement"}}},
      {"a full reading at 60 % leaves the references", {{"schema_version", 1}, {"full_volume_ml", 2000.0}}, true,
       {{"method", "weight"}, {"final_result", "emptied"}, {"water_ml", 1200}},
       R"("water_ml":1200})",
       R"("final_result":"emptied","full_reference_update_skipped":"measured_partial_fill",)"
       R"("measured_fill_ratio":0.6,)",
       {{"schema_version", 1}, {"full_volume_ml", 2000.0}}},
      {"gross 2450 g against an empty weight of 450 g", {{"schema_version", 1}, {"empty_weight_g", 450.0}}, false,
       {{"method", "weight"}, {"final_result", "returned"}, {"gross_weight_g", 2450}},
       R"("water_ml":2000.0})",
       R"("final_result":"returned","gross_weight_g":2450,)",
       {{"schema_version", 1}, {"empty_weight_g", 450.0}}},
      {"a gross weight below the empty weight", {{"schema_version", 1}, {"empty_weight_g", 450.0}}, false,
       {{"method", "weight"}, {"final_result", "returned"}, {"gross_weight_g", 400}},
       "}",
       R"("final_result":"returned","gross_weight_g":400,)",
       {{"schema_version", 1}, {"empty_weight_g", 450.0}}},
      {"a tie at 2000.25 rounds to even", {{"schema_version", 1}, {"empty_weight_g", 450}}, false,
       {{"method", "weight"}, {"final_result", "returned"}, {"gross_weight_g", 2450.25}},
       R"("water_ml":2000.2})",
       R"("final_result":"returned","gross_weight_g":2450.25,)",
       {{"schema_version", 1}, {"empty_weight_g", 450}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go before the tracker is built, so it can neither import the previous case's
    // reading nor see its references.
    std::filesystem::remove(root.path(tank_measurements_path));
    std::filesystem::remove(root.path(tank_references_path));
    if (!c.references.is_null()) {
      references(c.references);
    }
    // The explicit null matters: the state file outlives the loop pass, and a case that is not
    // full would otherwise inherit the full mark of the first ones.
    std::unique_ptr<FillScoreTracker> t = start({{"last_full_cycle_key", c.full ? Json(key()) : Json(nullptr)}});
    const Json r = tank_record_manual_measurement(*t, c.payload, session);
    // The time stamp comes from the returned record, since it depends on the clock and cannot be
    // written into the table.
    const std::string ts = std::to_string(r["ts"].get<long long>());
    // Members stand in alphabetical order, apart from "type" and the copied ones at the end. A
    // tail of a lone brace means that "type" is the last member, so no comma may follow it.
    const std::string line = R"({"capture_started":true,"corrected_score":0.0,"cycle_id":3,"cycle_key":")" + key() +
                             R"(","cycle_started_ts":)" + std::to_string(started) + "," + c.middle +
                             R"("method":"weight","note":"","raw_score":0.0,"schema_version":2,)"
                             R"("score_basis":"complete_cycle_score","session_id":"s1","tank_full":)" +
                             (c.full ? "true" : "false") + R"(,"ts":)" + ts +
                             R"(,"type":"manual_tank_measurement")" + (std::string(c.line_tail) == "}" ? "" : ",") +
                             c.line_tail + "\n";
    EXPECT_EQ(root.read(tank_measurements_path), line);
    const std::vector<Json> events = tank_events(root, "manual_tank_measurement");
    ASSERT_FALSE(events.empty());
    // The event log grows from case to case, so only its last entry belongs to this reading.
    EXPECT_EQ(events.back()["context"], Json::parse(line));
    EXPECT_EQ(events.back()["ts"], r["ts"]);
    if (c.stored.is_null()) {
      EXPECT_FALSE(root.exists(tank_references_path));
    } else {
      Json stored = parse_json(root.read(tank_references_path));
      stored.erase("updated_ts");
      EXPECT_EQ(json_text(stored), json_text(c.stored));
    }
  }
}

// The note has 301 code points: 299 letters and two umlauts of two bytes each. The expected text
// ends after the first umlaut, which is 300 code points but 301 bytes. A cut at 300 bytes would
// split that umlaut and leave invalid UTF-8.
TEST_F(ManualMeasurements, TheNoteKeepsItsFirst300CodePoints) {
  std::unique_ptr<FillScoreTracker> t = start();
  Json payload = returned(600);
  payload["note"] = std::string(299, 'a') + "\xc3\xa4\xc3\xb6";
  const Json r = tank_record_manual_measurement(*t, payload, session);
  EXPECT_EQ(r["note"], std::string(299, 'a') + "\xc3\xa4");
}

// An id is cycle key, time and session joined by colons, with blanks around key and session
// trimmed. measurement_ts can stand in for ts, and 20.0 counts as 20, while 20.5, true, zero and
// negative times give no id. A missing session becomes "manual", but one made of blanks is
// refused. The key must be in plain form: a leading zero or a trailing letter is enough to reject
// it.
TEST_F(ManualMeasurements, MeasurementIds) {
  const struct {
    Json object;
    const char* id;
  } cases[] = {
      {{{"cycle_key", " 3:17 "}, {"ts", 20}, {"session_id", " s1 "}}, "3:17:20:s1"},
      {{{"cycle_key", "3:17"}, {"measurement_ts", 20.0}}, "3:17:20:manual"},
      {{{"cycle_key", "3:17"}, {"ts", 20}, {"session_id", ""}}, "3:17:20:manual"},
      {{{"cycle_key", "3:17"}, {"ts", 20}, {"session_id", "   "}}, ""},
      {{{"cycle_key", "03:17"}, {"ts", 20}}, ""},
      {{{"cycle_key", "3:17x"}, {"ts", 20}}, ""},
      {{{"cycle_key", "3:17"}, {"ts", 0}}, ""},
      {{{"cycle_key", "3:17"}, {"ts", -5}}, ""},
      {{{"cycle_key", "3:17"}, {"ts", 20.5}}, ""},
      {{{"cycle_key", "3:17"}, {"ts", true}}, ""},
      {Json::array(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tank_measurement_id(c.object), c.id) << c.object.dump();
  }
}

// The target is the water over the full volume: 600 / 2000 = 0.3 registers, while 1900 / 2000 =
// 0.95 and 30 / 2000 = 0.015 lie too close to the ends. An emptied reading and one with a blank
// session id are not registered either.
TEST_F(ManualMeasurements, RegisteringAReturnedReading) {
  struct Case {
    const char* name;
    Json payload;
    Json session;
    bool registered;
  };
  const Case cases[] = {
      {"600 of 2000 ml", returned(600), session, true},
      {"a target of 0.95", returned(1900), session, false},
      {"a target of 0.015", returned(30), session, false},
      {"an emptied reading", {{"final_result", "emptied"}, {"water_ml", 600}}, session, false},
      {"a blank session id", returned(600), {{"session_id", "   "}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root.path(tank_measurements_path));
    // An observation left in the library by the case before would be counted again below.
    std::filesystem::remove(root.path(tank_library_path));
    references({{"schema_version", 1}, {"full_volume_ml", 2000.0}});
    // The anchor is kept in the state file, so the one set by the first case has to be cleared for
    // the others to prove that they set none.
    std::unique_ptr<FillScoreTracker> t = start({{"active_measurement_anchor", nullptr}});
    minutes(*t, 3, 10.0);
    const Json r = tank_record_manual_measurement(*t, c.payload, c.session);
    // Storing and registering are separate steps: a reading unfit for learning still gets its line
    // in the file.
    EXPECT_EQ(json_lines(root, tank_measurements_path).size(), 1U);
    const std::optional<Json> anchor = t->_current_measurement_anchor();
    EXPECT_EQ(anchor.has_value(), c.registered);
    // Nothing need have published a library when the reading was not registered, so a missing file
    // counts as no observations.
    const Json lib = root.exists(tank_library_path) ? library() : Json::object();
    const Json observations = lib.value("training_observations", Json::array());
    EXPECT_EQ(observations.size(), c.registered ? 1U : 0U);
    if (!c.registered) {
      continue;
    }
    EXPECT_DOUBLE_EQ((*anchor)["target_fraction"].get<double>(), 0.3);
    EXPECT_EQ((*anchor)["session_id"], "s1");
    // The observation carries the id computed from the stored record, which is how it can be
    // traced back to its line.
    EXPECT_EQ(observations[0]["observation_id"], tank_measurement_id(r));
    EXPECT_DOUBLE_EQ(observations[0]["weight"].get<double>(), 0.6);
    EXPECT_DOUBLE_EQ(*t->get_fill_pct(), 30.0);
    // Two more minutes of 5.0 add 10 points on top of the anchored 30 %. At a capacity of 100 that
    // would make 40 %; the capacity is asked of the tracker because the new observation may have
    // moved it.
    minutes(*t, 2, 5.0);
    EXPECT_NEAR(*t->get_fill_pct(), 30.0 + 10.0 / *t->_active_capacity_score() * 100.0, 1e-9);
    EXPECT_TRUE(logged("manueller Lernanker cycle=3 fuellstand=30.0% waeschekontext=False imported=False"))
        << verbose();

    // The import of the stored reading at the next start adds nothing.
    const Json version = library()["model_version"];
    const std::size_t anchors = tank_events(root, "manual_measurement_learning_anchor").size();
    // The old tracker is gone before the state file is edited. With the anchor nulled there, an
    // anchor found after reopening can only have come from the import of the stored line.
    t.reset();
    state_with({{"active_measurement_anchor", nullptr}});
    t = reopen();
    // An unchanged version shows that the library was not published again, and the event count
    // that the anchor was not reported twice.
    EXPECT_EQ(library()["model_version"], version);
    EXPECT_EQ(tank_events(root, "manual_measurement_learning_anchor").size(), anchors);
    // ... but it sets the anchor again.
    ASSERT_TRUE(t->_current_measurement_anchor());
    EXPECT_EQ((*t->_current_measurement_anchor())["measurement_ts"], r["ts"]);
  }
}

// The same reading is offered twice, first without a reference volume and later with one, after
// its cycle has ended. An anchor corrects the fill level of the running cycle, so a reading of a
// finished one may only teach the model.
TEST_F(ManualMeasurements, AReadingOfAnEarlierCycleAddsAnObservationButNoAnchor) {
  std::unique_ptr<FillScoreTracker> t = start();
  minutes(*t, 3, 10.0);
  // Without references nothing registers; the reading waits in the file.
  const Json r = tank_record_manual_measurement(*t, returned(600), session);
  EXPECT_FALSE(t->_current_measurement_anchor());
  // Emptying moves the tracker from cycle 3 to 4 while the reading keeps the key of cycle 3.
  t->on_tank_emptied();
  ASSERT_EQ(t->cycle_id(), 4);
  // From here on 600 ml can be expressed as a fraction, 600 / 2000 = 0.3, which is what makes the
  // second attempt succeed.
  references({{"schema_version", 1}, {"full_volume_ml", 2000.0}});
  EXPECT_TRUE(t->register_manual_measurement(r));
  EXPECT_TRUE(t->state()["active_measurement_anchor"].is_null());
  ASSERT_EQ(library()["training_observations"].size(), 1U);
  EXPECT_EQ(library()["training_observations"][0]["cycle_key"], key());
  // The record is looked up by its id; an id that is well formed but matches no stored line gives
  // nothing.
  const std::optional<Json> stored = t->_manual_measurement_record(tank_measurement_id(r));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["ts"], r["ts"]);
  EXPECT_FALSE(t->_manual_measurement_record("3:1:2:x"));
}

// The manual capacity is drawn from the corrected scores of full tanks. It depends on the
// measurements, the references, the state and the library on disk, so it can be asked for with the
// paths alone.
TEST_F(ManualMeasurements, ManualCapacity) {
  const std::string k = "3:1773100000";
  // Builds a line that passes every filter, leaving a case to vary only the water, the score and
  // the cycle.
  const auto full = [&](double water, double corrected, const std::string& cycle_key = "3:1773100000") {
    return Json{{"cycle_key", cycle_key}, {"ts", 1773100500}, {"session_id", "s"}, {"score_basis", "complete_cycle_score"},
                {"tank_full", true}, {"water_ml", water}, {"corrected_score", corrected}}
        .dump();
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Json decisions;
    std::optional<double> capacity;
  };
  // Scores of 100 and 110 meet at 105. 1300 of 2000 ml is 0.65, too little for a full tank, so its
  // score of 50 is left out. Against the learnt 100, a score of 200 is a ratio of 2.0 and drops
  // out, unless the cycle has been decided eligible, in which case the range is not applied. A
  // decision against the cycle removes its reading and leaves no capacity. Lines that are no JSON
  // object are passed over without losing their neighbours.
  const Case cases[] = {
      {"100 and 110", {full(2000, 100), full(2000, 110)}, Json::object(), 105.0},
      {"a 65 % reading", {full(1300, 50), full(2000, 100)}, Json::object(), 100.0},
      {"an undecided cycle outside 0.5..1.5", {full(2000, 200), full(2000, 100)}, Json::object(), 100.0},
      {"a decided eligible cycle outside 0.5..1.5", {full(2000, 200)}, {{k, {{"eligible", true}}}}, 200.0},
      {"a cycle decided not eligible", {full(2000, 100)}, {{k, {{"eligible", false}}}}, std::nullopt},
      {"a broken line", {"{broken", full(2000, 90), "[1]"}, Json::object(), 90.0},
      {"not full", {Json{{"cycle_key", k}, {"score_basis", "complete_cycle_score"}, {"tank_full", false},
                         {"water_ml", 2000}, {"corrected_score", 100}}.dump()},
       Json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FillScoreTracker> t = start({{"training_decisions", c.decisions}});
    std::string text;
    for (const std::string& l : c.lines) {
      text += l + "\n";
    }
    // Written after the tracker is built, so its import at the start does not see these lines.
    root.write(tank_measurements_path, text);
    references({{"schema_version", 1}, {"full_volume_ml", 2000.0}});
    EXPECT_EQ(tank_manual_capacity_score(t->paths()), c.capacity);
    // Without a manual capacity the tracker falls back to the learnt reference of 100.
    EXPECT_EQ(t->_active_capacity_score(), c.capacity ? c.capacity : std::optional<double>(100.0));
  }
  // A library's training cycles decide eligibility; a damaged library is logged and skipped.
  root.write(tank_library_path, json_text(Json{{"training_cycles", Json::array({{{"cycle_key", "9:9"}}})}}));
  // Only 9:9 is a training cycle in this library. Its 300 counts although it is three times the
  // reference, and the 100 of the other cycle does not, since both together would give 200.
  root.write(tank_measurements_path, full(2000, 100) + "\n" + full(2000, 300, "9:9") + "\n");
  EXPECT_EQ(tank_manual_capacity_score(get_paths(root.path(tank_dir))), 300.0);
  root.write(tank_library_path, "{");
  // With no readable library both cycles are undecided again, so the range applies: 100 stays and
  // 300 is out.
  EXPECT_EQ(tank_manual_capacity_score(get_paths(root.path(tank_dir))), 100.0);
  EXPECT_TRUE(logged("Klassenfreigaben unlesbar: ")) << verbose();
}

// A new, larger tank: four cycles of 100 with the owner's weighings, then full scores of about 160
// until the third consistent rejection recalibrates the reference. The old tank's cycles and
// readings belong to another capacity: once the first library of the new reference is published
// they have left it, a reading of them registers no more (so the import at a start rewrites
// nothing), an old cycle restored by the owner stays out of the model, and the old tank's full
// weighings no longer make the manual capacity.
TEST_F(ManualMeasurements, AfterARecalibrationTheOldTanksReadingsLeaveTheLearning) {
  // Starts from an empty directory instead of the prepared cycle 3, so the cycles below are
  // numbered from 1 and the reference is learnt from them.
  std::filesystem::remove_all(root.path(tank_dir));
  std::unique_ptr<FillScoreTracker> t = reopen();
  references({{"schema_version", 1}, {"full_volume_ml", 2000.0}});
  t->on_tank_emptied({{"reason", "initial_empty_confirmed"}});
  std::vector<Json> half_readings;
  // Runs one whole cycle with half the score on each side of the first weighing. 1000 of 2000 ml
  // then matches half the score. The second weighing has to fall between the full report and the
  // emptying, or it would not count as one of a full tank. The clock moves between the steps
  // because the time is part of a reading's id.
  const auto cycle = [&](double score, bool weigh) {
    t->add_minute(score / 2, true, true, false, 9.5, 20.0, 300);
    root.clock().advance(60);
    if (weigh) {
      half_readings.push_back(tank_record_manual_measurement(*t, returned(1000), session));
    }
    t->add_minute(score / 2, true, true, false, 9.5, 20.0, 300);
    t->on_tank_full({{"full_detect_reason", "power_pattern"}});
    root.clock().advance(60);
    if (weigh) {
      tank_record_manual_measurement(*t, returned(2000), session);
    }
    t->on_tank_emptied({{"reason", "power_recovery_after_full"}});
    root.clock().advance(60);
  };
  for (int i = 0; i < 4; ++i) {
    cycle(100.0, i == 1 || i == 2);
  }
  // Cycles 2 and 3 were weighed twice each, yet only the half readings became observations: the
  // full ones have a target of 1.0, beyond what registers.
  ASSERT_EQ(library()["training_observations"].size(), 2U);
  ASSERT_TRUE(tank_manual_capacity_score(t->paths()));
  for (const double score : {160.0, 162.0, 158.0}) {
    cycle(score, false);
  }
  ASSERT_EQ(tank_events(root, "auto_recalibration").size(), 1U);
  // The library published with the recalibration still holds the old tank; the manual capacity
  // stands before the reference that stands in for the library.
  ASSERT_TRUE(tank_manual_capacity_score(t->paths()));
  EXPECT_EQ(t->_active_capacity_score(), tank_manual_capacity_score(t->paths()));

  // The next completed cycle is the first to publish a library under the new reference. Its number
  // is 8, after four cycles of the old tank and three that led to the recalibration.
  cycle(158.0, false);
  ASSERT_EQ(library()["training_cycles"].size(), 1U);
  EXPECT_EQ(library()["training_cycles"][0]["cycle_id"], 8);
  EXPECT_TRUE(library()["training_observations"].empty());
  EXPECT_FALSE(tank_manual_capacity_score(t->paths()));
  for (const Json& r : half_readings) {
    EXPECT_FALSE(t->register_manual_measurement(r, true));
  }
  const Json version = library()["model_version"];
  const std::size_t anchors = tank_events(root, "manual_measurement_learning_anchor").size();
  t.reset();
  t = reopen();
  EXPECT_EQ(library()["model_version"], version);
  EXPECT_EQ(tank_events(root, "manual_measurement_learning_anchor").size(), anchors);

  const std::string old_key = half_readings[0]["cycle_key"];
  // Excluded first so that there is something to restore. Afterwards the automatic decision on the
  // old cycle is still positive, but the model keeps only cycle 8 and takes back no observation.
  t->set_cycle_learning_override(old_key, true, "r1", "");
  const CycleOverrideResult restored = t->set_cycle_learning_override(old_key, false, "r2", "");
  EXPECT_EQ(restored.automatic_eligible, std::optional<bool>(true));
  EXPECT_FALSE(restored.restored_to_model);
  EXPECT_EQ(restored.training_cycles, 1U);
  EXPECT_EQ(restored.training_observations, 0U);
  EXPECT_TRUE(logged("manuelle Zyklusfreigabe cycle_key=" + old_key + " aktion=zuruecksetzen automatisch=True im_modell=False"))
      << verbose();
}

// The second minute reports moisture, then the flag is set to false in the state file. Finding it
// true after reopening means that construction derives it from something other than that flag. The
// result must reach the file and the memory object too, not just the state held by the tracker.
TEST_F(ManualMeasurements, ConstructionRecoversTheMoistureContext) {
  std::unique_ptr<FillScoreTracker> t = start();
  minutes(*t, 3, 10.0, true);
  t.reset();
  state_with({{"cycle_moisture_context", false}});
  t = reopen();
  EXPECT_EQ(t->state()["cycle_moisture_context"], true);
  EXPECT_EQ(parse_json(root.read(tank_state_path))["cycle_moisture_context"], true);
  EXPECT_TRUE(t->memory()._moisture_seen_in_cycle);
}

// Loading gives the bare schema object for a missing file, for JSON of the wrong type and for
// broken text alike, and it leaves a damaged file as it is. Saving merges into what is there.
TEST_F(ManualMeasurements, References) {
  const TankPaths paths = get_paths(root.path(tank_dir));
  EXPECT_EQ(tank_load_references(paths), Json({{"schema_version", 1}}));
  for (const char* bad : {"[1, 2]", "{broken"}) {
    SCOPED_TRACE(bad);
    root.write(tank_references_path, bad);
    EXPECT_EQ(tank_load_references(paths), Json({{"schema_version", 1}}));
    EXPECT_TRUE(logged("Referenzen unlesbar: ")) << verbose();
    EXPECT_EQ(root.read(tank_references_path), bad);
  }
  references({{"schema_version", 1}, {"empty_weight_g", 450.0}, {"full_weight_g", 2450.0}});
  // The -1 is ignored, so the stored 450.0 survives, and a name outside the known references is
  // dropped.
  const Json saved = tank_save_references(paths, {{"full_volume_ml", 450}, {"empty_weight_g", -1}, {"other", 5}}, "web_reference");
  EXPECT_EQ(saved["empty_weight_g"], 450.0);
  EXPECT_EQ(saved["full_weight_g"], 2450.0);
  // Searched for as text, because a JSON comparison treats 450 and 450.0 as equal and would not
  // notice the lost decimal.
  EXPECT_EQ(root.read(tank_references_path).find("\"full_volume_ml\": 450.0") != std::string::npos, true)
      << root.read(tank_references_path);
  EXPECT_FALSE(saved.contains("other"));
  EXPECT_EQ(saved["source"], "web_reference");
  // A stored full volume goes before the weights, which would give 2450 - 450 = 2000. The next two
  // lines have weights only, and a full weight below the empty one gives no capacity.
  EXPECT_EQ(tank_effective_capacity_ml(saved), 450.0);
  EXPECT_EQ(tank_effective_capacity_ml(Json{{"full_weight_g", 2450.0}, {"empty_weight_g", 450.0}}), 2000.0);
  EXPECT_EQ(tank_effective_capacity_ml(Json{{"full_weight_g", 400.0}, {"empty_weight_g", 450.0}}), std::nullopt);

  // Saving over an unreadable file first keeps its content under a name with the local time, then
  // begins with fresh references. Nothing the owner entered is overwritten unseen.
  root.write(tank_references_path, "{broken");
  tank_save_references(paths, {{"empty_weight_g", 500}}, "web_reference");
  const std::string kept = std::string(tank_dir) + "/damvex_fuellstand_references_corrupt_20260304_050607.json";
  ASSERT_TRUE(root.exists(kept));
  EXPECT_EQ(root.read(kept), "{broken");
  EXPECT_EQ(parse_json(root.read(tank_references_path))["empty_weight_g"], 500.0);
}

}  // namespace
}  // namespace damvex::testing
