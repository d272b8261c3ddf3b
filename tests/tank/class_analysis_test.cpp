/*
 * Follows the class analysis of one tank cycle in FillScoreTracker, from the full tank to the
 * published or discarded library. The tracker gets a starter that holds each analysis back, so a
 * test decides with held.run() whether it runs before or after the emptying, a reset or a second
 * full signal. The results are read from the events, the verbose log, the candidate file and the
 * library file. The last test uses a real thread instead.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/process/threads.hpp"
#include "foundation/text/json_writer.hpp"
#include "support/config_fixture.hpp"
#include "support/tank_log.hpp"
#include "tank/fill_score_tracker.hpp"

namespace damvex::testing {
namespace {

using Json = nlohmann::ordered_json;


// A device in cycle 3 whose class analyses are held back until the test runs them.
class ClassAnalysis : public ConfigTest {
 protected:
  ClassAnalysis() { root.clock().set_local("2026-03-04 05:06:07"); }
  // Runs what a test left held while the root, a member of the base class, still exists.
  ~ClassAnalysis() override { held.run(); }

  // The first tracker is dropped at once: it is there for the state it leaves in the root, a cycle
  // begun at `started`. The second reads that state and takes the holding starter.
  std::unique_ptr<FillScoreTracker> start() {
    capturing_tracker(root, started);
    return std::make_unique<FillScoreTracker>(root.path(tank_dir), TrackerTuning{}, held.starter());
  }
  // Gives the cycle the raw data its analysis needs; a test that leaves this out gets the failure
  // of ACycleWithoutRawDataFails.
  static void minutes(FillScoreTracker& t) {
    for (const double ah : {9.5, 9.4}) {
      t.add_minute(10.0, true, true, false, ah, 20.0, 300);
    }
  }
  // Cycle number and start time together, here "3:1773100000"; the candidate's file name carries
  // the same two numbers.
  std::string key() const { return "3:" + std::to_string(started); }
  std::string candidate() const {
    return std::string(tank_dir) + "/damvex_fuellstand_candidates/class_candidate_3_" + std::to_string(started) + ".json";
  }
  bool logged(const std::string& text) { return verbose().find(text) != std::string::npos; }

  const long long started = 1773100000;
  HeldAnalyses held;
};

TEST_F(ClassAnalysis, ACycleWithoutRawDataFails) {
  std::unique_ptr<FillScoreTracker> t = start();
  t->on_tank_full({{"full_detect_reason", "power_pattern"}});
  ASSERT_EQ(held.names, std::vector<std::string>{"tank-class-analysis-3"});
  // The key counts as in flight from the moment the analysis is handed to the starter, and a
  // failed run has to release it too.
  EXPECT_TRUE(t->analysis_inflight(key()));
  held.run();
  EXPECT_FALSE(t->analysis_inflight(key()));
  const std::vector<Json> failed = tank_events(root, "class_analysis_failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0]["context"]["error"], "Keine aktiven Rohdaten fuer den abgeschlossenen Tankzyklus");
  EXPECT_EQ(failed[0]["context"]["cycle_key"], key());
  EXPECT_TRUE(logged("[Tank-Analyse][_class_analysis_worker] : FEHLER cycle=3 cycle_key=" + key() +
                     " fehler=damvex::Error: Keine aktiven Rohdaten"))
      << verbose();
  EXPECT_FALSE(root.exists(candidate()));
}

TEST_F(ClassAnalysis, ASlowAnalysisPublishesByItselfAfterTheValidation) {
  std::unique_ptr<FillScoreTracker> t = start();
  minutes(*t);
  t->on_tank_full({{"full_detect_reason", "power_pattern"}});
  // The second full signal meets an analysis that is still held, so it must not start another one
  // for the same key.
  t->on_tank_full({{"full_detect_reason", "power_pattern"}});
  EXPECT_TRUE(logged("UEBERSPRUNGEN cycle=3 cycle_key=" + key() + " grund=bereits_gestartet")) << verbose();
  // The emptying validates the cycle before its analysis has run. There is no candidate to publish
  // yet, so the decision is kept and the analysis publishes by itself when it ends.
  t->on_tank_emptied({{"reason", "power_recovery_after_full"}});
  EXPECT_EQ(tank_events(root, "tank_full_validated").at(0)["context"]["analysis_published"], false);
  EXPECT_EQ(held.names.size(), 1U);
  held.run();
  const std::vector<Json> staged = tank_events(root, "class_library_staged");
  ASSERT_EQ(staged.size(), 1U);
  EXPECT_TRUE(staged[0]["context"]["model_version"].get<std::string>().ends_with("-1-m0")) << json_text(staged[0]);
  const std::vector<Json> published = tank_events(root, "class_library_published");
  ASSERT_EQ(published.size(), 1U);
  EXPECT_EQ(published[0]["context"]["validation_reason"], "validated_complete");
  EXPECT_FALSE(root.exists(candidate()));
  const Json library = parse_json(root.read(tank_library_path));
  ASSERT_EQ(library["training_cycles"].size(), 1U);
  EXPECT_EQ(library["training_cycles"][0]["cycle_key"], key());
  EXPECT_EQ(library["capacity_raw_score"], 20.0);
  // The next cycle keeps the library it loaded at the emptying.
  EXPECT_TRUE(t->active_class_library()["model_version"].is_null());
  // Asked for directly, a cycle that is already in the published library is turned down, and the
  // starter gets no second name.
  t->_start_class_analysis(key(), 3, started, started + 60);
  EXPECT_TRUE(logged("grund=bereits_analysiert")) << verbose();
  EXPECT_EQ(held.names.size(), 1U);
}

TEST_F(ClassAnalysis, AStagedCandidateIsNotComputedAgainAndAnIneligibleDecisionDeletesIt) {
  std::unique_ptr<FillScoreTracker> t = start();
  minutes(*t);
  t->on_tank_full({{"full_detect_reason", "power_pattern"}});
  held.run();
  EXPECT_TRUE(root.exists(candidate()));
  // No analysis is in flight any more; this time the candidate file is what prevents a second run.
  t->on_tank_full({{"full_detect_reason", "power_pattern"}});
  EXPECT_TRUE(logged("grund=Kandidat_bereits_berechnet")) << verbose();
  // Emptying by hand makes the cycle ineligible for training, so its candidate goes and no library
  // is written.
  t->on_tank_manually_emptied({{"reason", "user_pressed_reset"}});
  EXPECT_FALSE(root.exists(candidate()));
  EXPECT_TRUE(logged("KANDIDAT VERWORFEN cycle=3 cycle_key=" + key() + " grund=manual_partial_empty")) << verbose();
  EXPECT_FALSE(root.exists(tank_library_path));
  EXPECT_TRUE(tank_events(root, "class_library_published").empty());
}

TEST_F(ClassAnalysis, ADecisionTakenBeforeARestartIsAppliedAtConstruction) {
  std::unique_ptr<FillScoreTracker> t = start();
  minutes(*t);
  t->on_tank_full({{"full_detect_reason", "power_pattern"}});
  held.run();
  // Records the decision without acting on it, the state left behind when the program ends between
  // deciding and publishing.
  t->_set_training_decision(key(), true, "validated_complete", 1773100500, Json::object());
  // The old tracker has to be gone before its successor works on the same folder.
  t.reset();
  FillScoreTracker restarted(root.path(tank_dir), TrackerTuning{}, analysis_at_once);
  EXPECT_FALSE(root.exists(candidate()));
  EXPECT_EQ(tank_events(root, "class_library_published").size(), 1U);
  // Unlike the tracker that published during a running cycle, a newly built one already uses the
  // library it has just published.
  EXPECT_EQ(restarted.active_class_library()["training_cycles"].size(), 1U);
  EXPECT_FALSE(restarted.active_class_library()["model_version"].is_null());
}

TEST_F(ClassAnalysis, AResetWhileAnAnalysisIsHeldBackLeavesNothingOfIt) {
  std::unique_ptr<FillScoreTracker> t = start();
  minutes(*t);
  t->on_tank_full({{"full_detect_reason", "power_pattern"}});
  // The reset does not take back the held analysis: it still runs afterwards, has to notice the
  // reset by itself and may leave neither file nor event.
  t->reset_all();
  held.run();
  EXPECT_TRUE(logged("VERWORFEN cycle=3 cycle_key=" + key() + " grund=Komplettreset")) << verbose();
  EXPECT_FALSE(root.exists(candidate()));
  EXPECT_FALSE(root.exists(tank_library_path));
  EXPECT_EQ(tank_event_types(root), std::vector<std::string>{"reset_all"});
}

TEST_F(ClassAnalysis, ARealAnalysisThreadBesideTheMainThreadsLibraryWork) {
  // Real waits: under auto-advance the destructor's wait for the thread would end at once, and
  // the thread could outlive its tracker.
  root.clock().set_mode(FakeClock::Mode::FreeRunning);
  capturing_tracker(root, started);
  {
    // Built without a starter, so the analysis gets a thread of its own.
    FillScoreTracker t(root.path(tank_dir));
    minutes(t);
    t.on_tank_full({{"full_detect_reason", "power_pattern"}});
    // Loading the library over and over, before and after the emptying, gives the thread a chance
    // to meet the main thread at the library.
    for (int i = 0; i < 20; ++i) {
      t._load_class_library();
    }
    t.on_tank_emptied({{"reason", "power_recovery_after_full"}});
    for (int i = 0; i < 20; ++i) {
      t._load_class_library();
    }
  }
  // The files are read after the thread has ended. Whether the analysis or the emptying came
  // first, there must be exactly one staging and one publication.
  ASSERT_TRUE(await_started_threads());
  EXPECT_EQ(tank_events(root, "class_library_staged").size(), 1U);
  EXPECT_EQ(tank_events(root, "class_library_published").size(), 1U);
  EXPECT_EQ(parse_json(root.read(tank_library_path))["training_cycles"].size(), 1U);
}

}  // namespace
}  // namespace damvex::testing
