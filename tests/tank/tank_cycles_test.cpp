/*
 * Drives a fill score tracker through whole tank cycles on a simulated clock and file system, then
 * checks what it leaves in its state file, its event log and the device's logs. A cycle runs in a
 * fixed order: minutes add to the score, a full report parks that score as pending, and the
 * emptying after it validates or discards the pending full and begins the next cycle. The tests
 * seed a tracker through start(), which edits the state file before the tracker under test is
 * built, and read results back through stored() and the event helpers. Failing disks, mistyped
 * records, maintenance mode and a full reset are run over the same path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "support/config_fixture.hpp"
#include "support/tank_log.hpp"
#include "support/checked.hpp"
#include "tank/fill_score_tracker.hpp"
#include "tank/tank_services.hpp"

namespace damvex::testing {
namespace {

using Json = nlohmann::ordered_json;


// A device in cycle 3 of its tank.
class TankCycles : public ConfigTest {
 protected:
  // Cycle keys and event times are made from the clock, so it is set before a test builds its
  // tracker.
  TankCycles() { root.clock().set_local("2026-03-04 05:06:07"); }

  long long now() const { return _utc_ts(); }
  // The cycle-3 tracker with the members of `over` laid over its stored state.
  std::unique_ptr<FillScoreTracker> start(const Json& over = Json::object()) {
    // Called for the state file it leaves behind; the tracker it returns is dropped at once, and
    // the one under test is built from the edited file.
    capturing_tracker(root);
    Json s = parse_json(root.read(tank_state_path));
    for (const auto& [k, v] : over.items()) {
      // Replaces the whole member: a nested object in `over` is not merged with the stored one, so
      // it has to bring every field the test needs.
      s[k] = v;
    }
    root.write(tank_state_path, json_text(s));
    return std::make_unique<FillScoreTracker>(root.path(tank_dir), TrackerTuning{}, analysis_at_once);
  }
  Json stored() const { return parse_json(root.read(tank_state_path)); }

  // One cycle whose full score is `score`: a full report, then an emptying a minute later. With
  // `delta`, twelve clean on-minutes falling by 0.1 g/m³ before it credit a drop of about 0.7.
  Json cycle(FillScoreTracker& t, double score, bool delta = false) {
    // The first eleven minutes add 0.0 and the twelfth adds `score`, so the cycle's full score is
    // the same as in the short branch; only the humidity readings differ.
    if (delta) {
      const double ah[] = {12.0, 11.9, 11.8, 11.7, 11.6, 11.5, 11.4, 11.3, 11.2, 11.1, 11.0, 10.9};
      for (int i = 0; i < 12; ++i) {
        t.add_minute(i == 11 ? score : 0.0, true, true, false, ah[i], 20.0, 300);
        root.clock().advance(60);
      }
    } else {
      t.add_minute(score, true, true, false, 9.5, 20.0, 300);
    }
    // This only parks the full as pending. The verdict, and with it the tank_full_validated event
    // read below, comes with the emptying.
    t.on_tank_full({{"full_detect_reason", "power_pattern"}});
    root.clock().advance(60);
    t.on_tank_emptied({{"reason", "power_recovery_after_full"}});
    // Earlier cycles of the same test leave their own events in the log, so the newest one is this
    // cycle's.
    return last_of(tank_events(root, "tank_full_validated"));
  }
};

// The state after one accepted full of 100. The four members describe the same history and have to
// be changed together: with a single score in the window, median and moving average both equal it
// and the count is 1.
const Json reference_100 = {{"full_scores_window", {100.0}},
                            {"full_ref_median", 100.0},
                            {"full_ref_ema", 100.0},
                            {"full_ref_valid_count", 1}};

// Each case starts from its own stored state and runs its steps as consecutive cycles of one
// tracker, so the window, the reference and the streak of rejections carry over from step to step.
TEST_F(TankCycles, TheValidationOfFullScores) {
  struct Step {
    double score;
    bool delta;
    const char* reason;
    int streak;
    std::vector<double> window;  // after the step
    bool recalibrated;
  };
  struct Case {
    const char* name;
    Json from;
    std::vector<Step> steps;
  };
  // Two rejections are already stored, so one more would make a streak of three; a partial fill
  // has to set the streak to 0 instead of adding to it.
  Json streak_2 = reference_100;
  streak_2["rejected_streak"] = 2;
  streak_2["rejected_scores_window"] = {160.0, 162.0};
  // Against a reference of 100, a score of 150 is still accepted and 151 is not. A recalibration
  // needs rejected scores that agree: 160, 162 and 158 do, and the window restarts with the
  // newest, 158. In the outlier case the latest five rejections still hold 200 at the sixth step
  // (200, 158, 159, 161, 160); at the seventh they are 158, 159, 161, 160 and 159, so the
  // reference is replaced although the streak had long passed three.
  const std::vector<Case> cases = {
      {"the first full of a new device", Json::object(), {{100, false, "validated_complete", 0, {100}, false}}},
      {"150 against 100 is in", reference_100, {{150, false, "validated_complete", 0, {100, 150}, false}}},
      {"151 is out", reference_100, {{151, false, "implausible_full_score", 1, {100}, false}}},
      {"20 is a partial fill and ends the streak", streak_2,
       {{20, false, "partial_or_implausible_capacity", 0, {100}, false}}},
      {"400 is no partial fill", reference_100, {{400, false, "implausible_full_score", 1, {100}, false}}},
      {"three consistent rejections recalibrate",
       reference_100,
       {{160, false, "implausible_full_score", 1, {100}, false},
        {162, false, "implausible_full_score", 2, {100}, false},
        {158, true, "validated_complete", 0, {158}, true}}},
      {"an outlier holds the recalibration off until it left the five",
       reference_100,
       {{160, false, "implausible_full_score", 1, {100}, false},
        {200, false, "implausible_full_score", 2, {100}, false},
        {158, false, "implausible_full_score", 3, {100}, false},
        {159, false, "implausible_full_score", 4, {100}, false},
        {161, false, "implausible_full_score", 5, {100}, false},
        {160, false, "implausible_full_score", 6, {100}, false},
        {159, false, "validated_complete", 0, {159}, true}}},
      {"the moving average", Json::object(),
       {{100, false, "validated_complete", 0, {100}, false}, {110, false, "validated_complete", 0, {100, 110}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FillScoreTracker> t = start(c.from);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.score);
      // Has to be read before the cycle runs: the emptying inside cycle() begins the next cycle,
      // and the method would then return that one's key.
      const std::string key = t->_cycle_learning_key();
      const Json validated = cycle(*t, step.score, step.delta);
      const Json s = stored();
      EXPECT_EQ(validated["context"]["validation_reason"], step.reason);
      EXPECT_EQ(validated["cycle_key"], key);
      EXPECT_EQ(validated["full_score"], step.score);
      EXPECT_EQ(validated["training_eligible"], std::string(step.reason) == "validated_complete");
      EXPECT_EQ(s["rejected_streak"], step.streak);
      EXPECT_EQ(s["full_scores_window"], Json(step.window));
      EXPECT_TRUE(s["pending_full_cycle"].is_null());
      EXPECT_EQ(s["training_decisions"][key]["reason"], step.reason);
      // The emptying's own event repeats the verdict, which shows that the validation is done
      // before that event is written.
      const Json emptied = last_of(tank_events(root, "tank_emptied"))["context"]["validation"];
      EXPECT_EQ(emptied["found"], true);
      EXPECT_EQ(emptied["training_eligible"], validated["training_eligible"]);
      // The cycle's analysis has run by the emptying: an eligible cycle's candidate is published.
      EXPECT_EQ(emptied["published"], validated["training_eligible"]);
      EXPECT_EQ(emptied["cycle_key"], key);
      // Counts over the whole log of the case, not just this step, so a step that follows a
      // recalibration in the same case would still see 1. Recalibrating steps therefore stand last
      // in their cases.
      EXPECT_EQ(tank_events(root, "auto_recalibration").size(), step.recalibrated ? 1U : 0U);
      if (step.recalibrated) {
        // A recalibration forgets the old reference instead of averaging into it: after 158 the
        // median and the moving average are both 158, with no trace of the 100.
        EXPECT_EQ(s["full_ref_median"], step.score);
        EXPECT_EQ(s["full_ref_ema"], step.score);
        EXPECT_EQ(s["full_ref_valid_count"], 1);
        EXPECT_TRUE(s["rejected_scores_window"].empty());
        EXPECT_EQ(tank_events(root, "auto_recalibration")[0]["context"]["new_full_score"], step.score);
      }
      if (step.delta) {
        // Stops the test here if the window is empty, because the next line reads its first
        // element.
        ASSERT_EQ(s["delta_full_scores_window"].size(), 1U);
        // Steps of 0.1 have no exact binary form, so the credited drop is compared with a
        // tolerance.
        EXPECT_NEAR(s["delta_full_scores_window"][0].get<double>(), 0.7, 1e-9);
        EXPECT_EQ(s["delta_full_ref_valid_count"], 1);
      }
    }
  }
  // Reads the state left by the last case of the table, so \"the moving average\" has to stay
  // last. After 100 and 110 the average is 100 + 0.2 * (110 - 100) = 102, while the median is (100
  // + 110) / 2 = 105.
  EXPECT_EQ(stored()["full_ref_ema"], 102.0);
  EXPECT_EQ(stored()["full_ref_median"], 105.0);
  EXPECT_EQ(stored()["full_ref_valid_count"], 2);
}

TEST_F(TankCycles, TheValidationLine) {
  std::unique_ptr<FillScoreTracker> t = start();
  const std::string key = t->_cycle_learning_key();
  cycle(*t, 100.0);
  // The search text runs from the tag to the line break, so an extra field at the end of the log
  // line or another number format for the score fails the test.
  EXPECT_NE(verbose().find("[Tank-Validierung][_validate_pending_full] : cycle=3 cycle_key=" + key +
                           " score=100.000 training=True grund=validated_complete\n"),
            std::string::npos)
      << verbose();
}

TEST_F(TankCycles, AnEmptyingBeforeCaptureStartsCycleOne) {
  // Without a stored state the tracker has no cycle yet, unlike one from start(), which is in
  // cycle 3.
  std::filesystem::remove_all(root.path(tank_dir));
  FillScoreTracker t(root.path(tank_dir), TrackerTuning{}, analysis_at_once);
  t.on_tank_full({{"full_detect_reason", "power_pattern"}});
  // A full report before the first emptying leaves no event, since there is no cycle it could
  // belong to.
  EXPECT_FALSE(root.exists(tank_events_path));
  t.on_tank_emptied({{"reason", "legacy_initial_empty_confirmed"}});
  // The first emptying only opens the capture: it closes no cycle, so neither a tank_emptied nor a
  // validation event appears.
  EXPECT_EQ(tank_event_types(root), std::vector<std::string>{"capture_started"});
  const Json e = tank_events(root, "capture_started")[0];
  EXPECT_EQ(e["cycle_id"], 1);
  EXPECT_EQ(compact(e["context"]), R"({"reason":"legacy_initial_empty_confirmed"})");
  // A cycle key is the cycle's number, a colon and the cycle's start in seconds.
  EXPECT_EQ(t._cycle_learning_key(), "1:" + std::to_string(now()));
  EXPECT_TRUE(t.capture_started());

  // By hand the start says so, and the caller's context lies over it.
  std::filesystem::remove_all(root.path(tank_dir));
  FillScoreTracker by_hand(root.path(tank_dir), TrackerTuning{}, analysis_at_once);
  by_hand.on_tank_manually_emptied({{"reason", "user_pressed_reset"}, {"via", "button"}});
  EXPECT_EQ(compact(tank_events(root, "capture_started")[0]["context"]), R"({"reason":"user_pressed_reset","via":"button"})");
}

TEST_F(TankCycles, ARepeatedFullWritesNothingAndKeepsTheFirstScore) {
  std::unique_ptr<FillScoreTracker> t = start();
  t->add_minute(5.0, true, true, false, 9.5, 20.0, 300);
  t->on_tank_full({{"full_detect_reason", "power_pattern"}, {"extra", 1}});
  // The analysis adds class_library_staged to the log, so the test waits for it before taking the
  // list that later has to stay unchanged.
  t->_wait_for_cycle_analysis(t->_cycle_learning_key());
  const std::vector<std::string> after_first = tank_event_types(root);
  EXPECT_EQ(after_first, (std::vector<std::string>{"dehu_cycle_delta", "tank_full", "tank_full_checkpoint",
                                                   "class_library_staged"}));
  const Json full = tank_events(root, "tank_full")[0];
  EXPECT_EQ(compact(full["context"]),
            R"({"active_model_version":null,"extra":1,"full_detect_reason":"power_pattern","moisture_seen_in_cycle":false,"runtime_score_undamped":true})");
  EXPECT_EQ(full["validation_status"], "pending_validation");
  // Null and not false: whether the full counts for the reference stays open until the emptying
  // decides it.
  EXPECT_TRUE(full["accepted_for_ref"].is_null());
  // These three points would raise the score from 5.0 to 8.0 if the second report were taken as a
  // new full; the pending record has to keep 5.0.
  t->add_minute(3.0, true, true, false, 9.5, 20.0, 300);
  t->on_tank_full({{"full_detect_reason", "legacy_humidity_rise"}});
  // A second tracker over the same folder knows the pending full from the state file alone, so the
  // repeat must be recognised after a restart too, not just from memory.
  FillScoreTracker restarted(root.path(tank_dir), TrackerTuning{}, analysis_at_once);
  restarted.on_tank_full({{"full_detect_reason", "legacy_humidity_rise"}});
  EXPECT_EQ(tank_event_types(root), after_first);
  const Json pending = stored()["pending_full_cycle"];
  EXPECT_EQ(pending["full_score"], 5.0);
  EXPECT_EQ(pending["full_detect_reason"], "power_pattern");
  // The JSON type keeps members in the order of the file, so this checks the order in which the
  // record is stored; comparing objects by key would not be as explicit.
  std::vector<std::string> order;
  for (const auto& [k, v] : pending.items()) {
    order.push_back(k);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"schema_version", "status", "cycle_key", "cycle_id", "cycle_started_ts",
                                             "full_ts", "full_score", "corrected_full_score", "delta_full_score",
                                             "full_detect_reason", "context"}));
}

// A manual emptying with no reason given falls back to manual_partial_empty, and a reason from the
// caller shows up in the discard event.
TEST_F(TankCycles, AManualEmptyingDiscardsThePendingFull) {
  struct Case {
    Json context;
    const char* reason;
  };
  for (const Case& c : {Case{Json::object(), "manual_partial_empty"},
                        Case{{{"reason", "user_pressed_reset"}}, "user_pressed_reset"}}) {
    SCOPED_TRACE(c.reason);
    std::unique_ptr<FillScoreTracker> t = start(reference_100);
    const std::string key = t->_cycle_learning_key();
    // 90 lies close to the reference of 100 and would be accepted after a normal emptying, so the
    // unchanged window below is due to the manual emptying and not to the score.
    t->add_minute(90.0, true, true, false, 9.5, 20.0, 300);
    t->on_tank_full({{"full_detect_reason", "power_pattern"}});
    t->on_tank_manually_emptied(c.context);
    const Json discarded = tank_events(root, "tank_cycle_discarded").at(0);
    EXPECT_EQ(discarded["cycle_id"], 3);
    EXPECT_EQ(discarded["context"]["cycle_key"], key);
    EXPECT_EQ(discarded["context"]["reason"], c.reason);
    const Json reset = tank_events(root, "tank_manual_reset").at(0);
    EXPECT_EQ(reset["context"]["pending_full_discarded"], true);
    EXPECT_EQ(reset["score_discarded"], 90.0);
    const Json s = stored();
    EXPECT_EQ(s["training_decisions"][key]["eligible"], false);
    // The stored decision keeps this fixed reason in both cases; the caller's own reason goes to
    // the event only.
    EXPECT_EQ(s["training_decisions"][key]["reason"], "manual_partial_empty");
    EXPECT_EQ(s["full_scores_window"], Json({100.0}));
    // A discarded cycle still uses up its number: the tracker moves from 3 to 4 as after a normal
    // emptying.
    EXPECT_EQ(s["cycle_id"], 4);
  }
}

TEST_F(TankCycles, MistypedRecordsOfTheStoredStateStartAndEmptyAsIfTheMembersWereMissing) {
  // A candidate whose decision reads as missing is no eligible one: the start discards it.
  root.write(std::string(tank_dir) + "/damvex_fuellstand_candidates/class_candidate_2_1773000000.json",
             R"({"training_cycles": []})");
  for (const Json& pending_key : {Json(nullptr), Json(7), Json::array()}) {
    SCOPED_TRACE(pending_key.dump());
    // Declared outside the assertion because the macro runs its statement in a scope of its own,
    // and the tracker is needed after it.
    std::unique_ptr<FillScoreTracker> t;
    // The pending record has a wrong type or an impossible value in each field but the score:
    // 1e300 fits no integer timestamp, and \"drei\" is no number. The tracker then has to use its
    // current cycle's key and number, while the valid 90.0 is kept.
    ASSERT_NO_THROW(t = start({{"last_full_cycle_key", 3},
                               {"pending_full_cycle",
                                {{"cycle_key", pending_key}, {"cycle_id", "drei"}, {"full_score", 90.0},
                                 {"cycle_started_ts", 1e300}, {"full_ts", true}}},
                               {"training_decisions",
                                {{"2:1773000000", {{"eligible", nullptr}, {"reason", 5}}}, {"1:1772900000", "ja"}}}}));
    EXPECT_FALSE(root.exists(std::string(tank_dir) + "/damvex_fuellstand_candidates/class_candidate_2_1773000000.json"));
    const std::string key = t->_cycle_learning_key();
    ASSERT_NO_THROW(t->on_tank_emptied({{"reason", "power_recovery_after_full"}}));
    const Json validated = tank_events(root, "tank_full_validated").at(0);
    EXPECT_EQ(validated["cycle_key"], key);
    EXPECT_EQ(validated["cycle_id"], 3);
    EXPECT_EQ(validated["full_score"], 90.0);
    const Json s = stored();
    EXPECT_EQ(s["cycle_id"], 4);
    // A decision that is a bare string and no object is gone after the next save.
    EXPECT_FALSE(s["training_decisions"].contains("1:1772900000"));
    EXPECT_EQ(s["training_decisions"][key]["eligible"], true);
  }
}

TEST_F(TankCycles, AFullInMaintenanceModeIsOnlyLogged) {
  std::unique_ptr<FillScoreTracker> t = start();
  const std::string before = root.read(tank_state_path);
  // The switch is a global that outlives this test, so it is set just for the one call and cleared
  // before any expectation.
  tankmessung_wartungsmodus = true;
  t->on_tank_full({{"full_detect_reason", "power_pattern"}});
  tankmessung_wartungsmodus = false;
  // start() leaves no event log, so a missing file proves that the full wrote no event.
  EXPECT_FALSE(root.exists(tank_events_path));
  EXPECT_EQ(root.read(tank_state_path), before);
  EXPECT_NE(verbose().find("Tank-voll-Erkennung im Wartungsmodus unterdrueckt"), std::string::npos);
}

TEST_F(TankCycles, ASwitchOffClosesTheRunAndCheckpoints) {
  std::unique_ptr<FillScoreTracker> t = start();
  t->add_minute(2.0, true, true, false, 9.5, 20.0, 300);
  t->on_dehumidifier_off(std::nullopt, "relay_off");
  // The run's delta comes first: the run is closed before the switch-off itself is logged.
  EXPECT_EQ(tank_event_types(root), (std::vector<std::string>{"dehu_cycle_delta", "dehu_off"}));
  EXPECT_EQ(tank_events(root, "dehu_off")[0]["score_persisted"], 2.0);
  // With no time passed in, the switch-off is dated by the clock.
  EXPECT_EQ(t->memory()._last_off_ts, now());
  // A full card costs the checkpoint, not the switch-off.
  root.fs().set_no_space(true);
  t->add_minute(1.0, true, true, false, 9.5, 20.0, 300);
  EXPECT_NO_THROW(t->on_dehumidifier_off(std::nullopt, "relay_off"));
  root.fs().set_no_space(false);
}

// A raw line for every minute the dehumidifier runs: a full card is told once until a line is
// written again, not at every minute; the lines of the full minutes are lost, not replayed.
TEST_F(TankCycles, OnAFullCardTheRawMinutesAreToldOncePerSpellAndNotReplayed) {
  std::unique_ptr<FillScoreTracker> t = start();
  const std::string raw_folder = root.path(std::string(tank_dir) + "/damvex_fuellstand_raw");
  const auto raw_lines = [&] {
    std::vector<std::string> lines;
    for (const auto& e : std::filesystem::directory_iterator(raw_folder)) {
      // The iterator yields host paths, while root.read() takes paths as the device sees them, so
      // the prefix of the simulated root is cut off.
      for (const std::string& l : split_lines(root.read(e.path().string().substr(root.dir().size())))) {
        lines.push_back(l);
      }
    }
    return lines;
  };
  // The temperature marks when a minute was recorded: 20 and 22 while the card has room, 21 while
  // it is full.
  const auto minute = [&](double temp_c) {
    t->add_minute(1.0, true, true, false, 9.5, temp_c, 300);
    root.clock().advance(60);
  };
  minute(20.0);
  ::testing::internal::CaptureStdout();
  // Two spells are needed: the second message shows that the line written in between makes the
  // tracker report again. Thirteen minutes are lost in all, but only two messages are due.
  for (const int spell : {10, 3}) {
    root.fs().set_no_space(true);
    for (int i = 0; i < spell; ++i) {
      minute(21.0);
    }
    root.fs().set_no_space(false);
    minute(22.0);
  }
  const std::string journal = ::testing::internal::GetCapturedStdout();
  int told = 0;
  for (const std::string& line : split_lines(journal)) {
    // Adds 1 only for a line that is critical and also names the raw folder, so failures of other
    // files on the full card are not counted.
    told += line.find("[CRITICAL]") != std::string::npos && line.find("damvex_fuellstand_raw") != std::string::npos;
  }
  EXPECT_EQ(told, 2) << journal;
  const std::vector<std::string> lines = raw_lines();
  // One line from before the spells and one after each of the two; replayed minutes would make it
  // more.
  ASSERT_EQ(lines.size(), 3U);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("\"temp_c\":21.0"), std::string::npos) << line;
  }
}

// Both ways of failing run the same two cycles with no store: a full of 90 that is emptied
// normally, then a full of 30 that is emptied by hand. Nothing may throw, the file has to stay as
// it was, and the first save that works must hold the result of both.
TEST_F(TankCycles, TheReportsGoOnWhenTheStoreTakesNothingAndTheNextSaveWritesAll) {
  struct Case {
    const char* name;
    std::function<void(bool)> store_fails;
    // On a full card the boot log cannot take the message either, so its text is checked only for
    // the read-only store.
    bool boot_log_takes_lines;
  };
  const std::vector<Case> cases = {
      {"full card", [&](bool on) { root.fs().set_no_space(on); }, false},
      {"read-only store", [&](bool on) {
         // The two JSON files are made to fail at the rename onto their final name, the event log
         // at its opening; an error of 0 lifts the failure again.
         for (const char* name : {"damvex_fuellstand_status.json", "damvex_fuellstand_classes.json"}) {
           root.fs().fail_rename_to(root.path(std::string(tank_dir) + "/" + name), on ? EROFS : 0);
         }
         root.fs().fail_opens_of(root.path(tank_events_path), on ? EROFS : 0, on ? 1000 : 0);
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that the count of messages at the end covers this case alone.
    root.write("/var/www/html/bootlog.log", "");
    std::unique_ptr<FillScoreTracker> t = start(reference_100);
    t->add_minute(90.0, true, true, false, 9.5, 20.0, 300);
    const std::string before = root.read(tank_state_path);
    c.store_fails(true);
    EXPECT_NO_THROW(t->on_tank_full({{"full_detect_reason", "power_pattern"}}));
    root.clock().advance(60);
    EXPECT_NO_THROW(t->on_tank_emptied({{"reason", "power_recovery_after_full"}}));
    t->add_minute(30.0, true, true, false, 9.5, 20.0, 300);
    EXPECT_NO_THROW(t->on_tank_full({{"full_detect_reason", "power_pattern"}}));
    EXPECT_NO_THROW(t->on_tank_manually_emptied({{"reason", "user_pressed_reset"}}));
    EXPECT_EQ(root.read(tank_state_path), before);
    c.store_fails(false);
    // The cycles went on in memory: the first full was validated, the second discarded.
    EXPECT_EQ(t->cycle_id(), 5);
    // A new minute and 900 seconds on the clock come before the checkpoint, which is then expected
    // to write the whole state held in memory.
    t->add_minute(1.0, true, true, false, 9.5, 20.0, 300);
    root.clock().advance(900);
    t->maybe_checkpoint(900.0);
    const Json s = stored();
    EXPECT_EQ(s["cycle_id"], 5);
    // The 90 validated in memory has joined the window and the discarded 30 has not.
    EXPECT_EQ(s["full_scores_window"], Json({100.0, 90.0}));
    EXPECT_TRUE(s["pending_full_cycle"].is_null());
    // Only the minute added after the second emptying: the 90 and the 30 belonged to cycles that
    // are closed.
    EXPECT_EQ(s["score_accum_persisted"], 1.0);
    if (!c.boot_log_takes_lines) {
      continue;
    }
    // Told once per kind of failure, not at every save.
    const std::string b = boot();
    const std::string line = "Tank-Statusdatei: Datei nicht geschrieben";
    EXPECT_NE(b.find(line), std::string::npos) << b;
    // Searches on from just behind the first hit, so a second message anywhere later in the log
    // fails the test.
    EXPECT_EQ(b.find(line, b.find(line) + 1), std::string::npos) << b;
  }
}

TEST_F(TankCycles, AFullResetBeginsAnew) {
  std::unique_ptr<FillScoreTracker> t = start(reference_100);
  t->add_minute(2.0, true, true, false, 9.5, 20.0, 300);
  const std::string rotated = std::string(tank_dir) + "/events_20260101_000000.jsonl";
  root.write(rotated, "{}\n");
  // The files get dummy content first, since the checks after the reset would prove nothing about
  // files that never existed.
  for (const char* name : {"damvex_fuellstand_classes.json", "damvex_fuellstand_cycle_overrides.json",
                           "damvex_fuellstand_measurement_overrides.json", "damvex_fuellstand_measurements.jsonl",
                           "damvex_fuellstand_references.json", "damvex_fuellstand_candidates/class_candidate_3_1.json"}) {
    root.write(std::string(tank_dir) + "/" + name, "{}");
  }
  t->reset_all();
  for (const char* name : {"damvex_fuellstand_classes.json", "damvex_fuellstand_cycle_overrides.json",
                           "damvex_fuellstand_measurement_overrides.json", "damvex_fuellstand_measurements.jsonl",
                           "damvex_fuellstand_references.json"}) {
    EXPECT_FALSE(root.exists(std::string(tank_dir) + "/" + name)) << name;
  }
  // Event logs that were already rotated away are kept; the reset clears the current one, which
  // then holds its own event alone.
  EXPECT_TRUE(root.exists(rotated));
  EXPECT_TRUE(std::filesystem::is_empty(root.path(std::string(tank_dir) + "/damvex_fuellstand_raw")));
  EXPECT_TRUE(std::filesystem::is_empty(root.path(std::string(tank_dir) + "/damvex_fuellstand_candidates")));
  EXPECT_EQ(root.read(tank_events_path),
            "{\"context\":{\"archive_logs\":false},\"cycle_id\":0,\"schema_version\":3,\"ts\":" +
                std::to_string(now()) + ",\"type\":\"reset_all\"}\n");
  // The state is compared as text, so order and number format count: members not yet in the
  // initial state are appended in the order of these assignments, and 0 and 0.0 are written
  // differently.
  Json want = initial_tank_state();
  want["elapsed_wall_s_persisted"] = 0;
  want["cycle_started_ts"] = nullptr;
  want["eta_rate_ema"] = 0.0;
  EXPECT_EQ(root.read(tank_state_path), json_text(want));
  // The two points from before the reset must also be gone from memory, or the next save would
  // bring them back.
  EXPECT_EQ(t->memory().score_accum_ram, 0.0);
  t->on_tank_emptied({{"reason", "initial_empty_confirmed"}});
  EXPECT_EQ(t->cycle_id(), 1);
}

// The times run from 1000 for k0 to 1199 for k199, and k7 counts as 0. The new entry is the 201st,
// so one has to go: k7 and not k0, although k0 has the lowest time actually stored. What remains
// is kept newest first.
TEST_F(TankCycles, OverTwoHundredDecisionsTheOldestGo) {
  Json decisions = Json::object();
  for (int i = 0; i < 200; ++i) {
    decisions["k" + std::to_string(i)] = {{"eligible", true}, {"reason", "validated_complete"}, {"ts", 1000 + i}};
  }
  decisions["k7"].erase("ts");  // counts as 0
  std::unique_ptr<FillScoreTracker> t = start({{"training_decisions", decisions}});
  t->_set_training_decision("new", false, "implausible_full_score", 5000, Json::object());
  const Json kept = stored()["training_decisions"];
  ASSERT_EQ(kept.size(), 200U);
  std::vector<std::string> keys;
  for (const auto& [k, v] : kept.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys.front(), "new");
  EXPECT_EQ(keys[1], "k199");
  EXPECT_EQ(testing::last_of(keys), "k0");
  EXPECT_FALSE(kept.contains("k7"));
  EXPECT_EQ(compact(kept["new"]), R"({"eligible":false,"reason":"implausible_full_score","ts":5000,"context":{}})");
  // The lookup has to return the stored decision unchanged, and nothing for a key that was
  // dropped.
  EXPECT_EQ(compact(*t->_training_decision("new")), compact(kept["new"]));
  EXPECT_FALSE(t->_training_decision("k7"));
}

}  // namespace
}  // namespace damvex::testing
