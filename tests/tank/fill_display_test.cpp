#include "tank/fill_display.hpp"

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

namespace damvex::testing {
namespace {

using Json = nlohmann::ordered_json;
using Kind = TimeToFull::Kind;


// A device in cycle 3 of its tank with a learnt capacity of 100.
class FillDisplay : public ConfigTest {
 protected:
  FillDisplay() { root.clock().set_local("2026-03-04 05:06:07"); }

  std::unique_ptr<FillScoreTracker> start(const Json& over = Json::object()) {
    capturing_tracker(root, started);
    Json s = parse_json(root.read(tank_state_path));
    s["full_ref_median"] = 100.0;
    for (const auto& [k, v] : over.items()) {
      s[k] = v;
    }
    root.write(tank_state_path, json_text(s));
    return std::make_unique<FillScoreTracker>(root.path(tank_dir), TrackerTuning{}, analysis_at_once);
  }
  // `n` on-minutes that each add `score` to the corrected score.
  void minutes(FillScoreTracker& t, int n, double score) {
    for (int i = 0; i < n; ++i) {
      t.add_minute(score, true, true, false, 9.5, 20.0, 300);
      root.clock().advance(60);
    }
  }
  std::string key() const { return "3:" + std::to_string(started); }

  const long long started = 1773100000;
};

TEST_F(FillDisplay, FillAndAnchor) {
  struct Case {
    const char* name;
    double corrected;
    Json anchor;
    double fraction;
    std::optional<double> pct;
    const char* fill_text;
  };
  const std::string k = "3:1773100000";
  const Case cases[] = {
      {"half full", 50.0, nullptr, 0.5, 50.0, "50 %"},
      {"over full", 160.0, nullptr, 1.6, 150.0, "150 %"},
      {"an anchor of the cycle", 40.0, {{"cycle_key", k}, {"target_fraction", 0.6}, {"corrected_score", 30.0}}, 0.7,
       70.0, "70 %"},
      {"below its anchor", 25.0, {{"cycle_key", k}, {"target_fraction", 0.6}, {"corrected_score", 30.0}}, 0.6, 60.0,
       "60 %"},
      {"an anchor of an earlier cycle", 40.0,
       {{"cycle_key", "2:1"}, {"target_fraction", 0.6}, {"corrected_score", 30.0}}, 0.4, 40.0, "40 %"},
      {"an anchor above 1.05", 40.0, {{"cycle_key", k}, {"target_fraction", 1.1}, {"corrected_score", 30.0}}, 0.4,
       40.0, "40 %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FillScoreTracker> t =
        start({{"corrected_score_persisted", c.corrected}, {"active_measurement_anchor", c.anchor}});
    EXPECT_NEAR(t->_display_fill_fraction(100.0), c.fraction, 1e-12);
    ASSERT_TRUE(t->get_fill_pct());
    EXPECT_NEAR(*t->get_fill_pct(), *c.pct, 1e-9);
    EXPECT_EQ(get_wassertank_fuellstand_text_html(t.get()).fill_text, c.fill_text);
  }
  std::unique_ptr<FillScoreTracker> t = start({{"corrected_score_persisted", 160.0}});
  EXPECT_EQ(t->get_time_to_full(), (TimeToFull{Kind::minutes, 0.0}));
  EXPECT_EQ(get_wassertank_fuellstand_text_html(t.get()).remaining_text, "0 Minuten");
}

TEST_F(FillDisplay, ASteadyRateGivesItsTime) {
  std::unique_ptr<FillScoreTracker> t = start();
  minutes(*t, 100, 0.5);
  EXPECT_EQ(t->get_time_to_full(), (TimeToFull{Kind::minutes, 100.0}));
  EXPECT_EQ(time_to_full_text(t->get_time_to_full()), "1 Stunde 40 Minuten");
}

TEST_F(FillDisplay, NoEstimateWithoutEnoughMinutes) {
  struct Case {
    const char* name;
    int n;
    double score;
  };
  for (const Case& c : {Case{"seven minutes", 7, 0.5}, Case{"ten slow minutes", 10, 0.001}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FillScoreTracker> t = start({{"corrected_score_persisted", 10.0}});
    minutes(*t, c.n, c.score);
    EXPECT_EQ(t->get_time_to_full(), TimeToFull{});
    EXPECT_EQ(get_wassertank_fuellstand_text_html(t.get()).remaining_text, "n/v");
  }
  // Before capture and without a capacity nothing is shown.
  std::filesystem::remove_all(root.path(tank_dir));
  FillScoreTracker fresh(root.path(tank_dir), TrackerTuning{}, analysis_at_once);
  EXPECT_EQ(get_wassertank_fuellstand_text_html(&fresh), (FillLevelTexts{"n/v", "n/v", "n/v"}));
  std::unique_ptr<FillScoreTracker> no_capacity = start({{"full_ref_median", nullptr}});
  EXPECT_FALSE(no_capacity->get_fill_pct());
  EXPECT_EQ(get_wassertank_fuellstand_text_html(nullptr), (FillLevelTexts{"n/v", "n/v", "n/v"}));
}

TEST_F(FillDisplay, ARisingEstimateIsHeldBackForTenMinutes) {
  std::unique_ptr<FillScoreTracker> t = start();
  minutes(*t, 100, 0.5);
  EXPECT_EQ(t->get_time_to_full(), (TimeToFull{Kind::minutes, 100.0}));
  // A larger capacity: 65 to go at 0.5 a minute would be 130 minutes.
  t->set_active_class_library(parse_json(R"({"capacity_raw_score": 115.0, "classes": {}})"));
  root.clock().advance(60);
  EXPECT_EQ(t->get_time_to_full(), (TimeToFull{Kind::minutes, 123.0}));
  root.clock().advance(700);
  EXPECT_EQ(t->get_time_to_full(), (TimeToFull{Kind::minutes, 130.0}));
}

TEST_F(FillDisplay, NoEstimateRightAfterACycleChange) {
  std::unique_ptr<FillScoreTracker> t = start();
  minutes(*t, 100, 0.5);
  ASSERT_EQ(t->get_time_to_full().kind, Kind::minutes);
  t->on_tank_manually_emptied({{"reason", "user_pressed_reset"}});
  EXPECT_EQ(t->get_time_to_full(), TimeToFull{});
  EXPECT_FALSE(t->memory()._eta_last_minutes);
}

TEST_F(FillDisplay, ASlowLongRunNeverFills) {
  std::unique_ptr<FillScoreTracker> t = start({{"corrected_score_persisted", 10.0}, {"elapsed_wall_s_persisted", 600000}});
  EXPECT_EQ(t->get_time_to_full(), (TimeToFull{Kind::infinite, 0.0}));
  EXPECT_EQ(time_to_full_text(t->get_time_to_full()), "\xE2\x88\x9E Minuten");
}

TEST_F(FillDisplay, TimeTexts) {
  const std::pair<double, const char*> cases[] = {
      {0.4, "0 Minuten"},   {0.5, "0 Minuten"},          {1.2, "1 Minute"},          {2.5, "2 Minuten"},
      {90.4, "90 Minuten"}, {91, "1 Stunde 31 Minuten"}, {120, "2 Stunden"},         {185, "3 Stunden"},
      {195, "3 Stunden 20 Minuten"}, {375, "6 Stunden"}, {405, "7 Stunden"},         {61 + 60, "2 Stunden 1 Minute"},
  };
  for (const auto& [minutes, text] : cases) {
    EXPECT_EQ(time_to_full_text({Kind::minutes, minutes}), text) << minutes;
  }
  EXPECT_EQ(time_to_full_text({}), "n/v");
}

TEST_F(FillDisplay, FillTexts) {
  struct Case {
    double corrected;
    const char* html;
  };
  const char* red_80 = "<b><font color=\"red\">80 %</font></b>";
  for (const Case& c : {Case{157.0, "78 %"}, Case{159.0, red_80}, Case{160.0, red_80}}) {
    SCOPED_TRACE(c.corrected);
    std::unique_ptr<FillScoreTracker> t = start({{"full_ref_median", 200.0}, {"corrected_score_persisted", c.corrected}});
    const FillLevelTexts texts = get_wassertank_fuellstand_text_html(t.get());
    EXPECT_EQ(texts.fill_html, c.html);
    EXPECT_EQ(texts.remaining_text, "n/v");
  }
}

// A new dehumidifier or tank: four cycles of 100, then full scores of about 158. The third
// consistent rejection recalibrates the reference to 158, while the library published with it was
// staged under the old reference and knows only the old cycles. The new reference stands in for
// its capacity, after a restart too, until the next cycle's library, fitted without the old
// cycles (nor the recalibrating one, which its own staging left out), has been published; a
// reference that never started afresh leaves the library first.
TEST_F(FillDisplay, AfterARecalibrationTheReferenceStandsInUntilTheLibraryAgrees) {
  std::filesystem::remove_all(root.path(tank_dir));
  const auto new_tracker = [this] {
    return std::make_unique<FillScoreTracker>(root.path(tank_dir), TrackerTuning{}, analysis_at_once);
  };
  std::unique_ptr<FillScoreTracker> t = new_tracker();
  t->on_tank_emptied({{"reason", "initial_empty_confirmed"}});
  const auto cycle = [&](double score) {
    t->add_minute(score, true, true, false, 9.5, 20.0, 300);
    t->on_tank_full({{"full_detect_reason", "power_pattern"}});
    root.clock().advance(60);
    t->on_tank_emptied({{"reason", "power_recovery_after_full"}});
    root.clock().advance(60);
  };
  for (int i = 0; i < 4; ++i) {
    cycle(100.0);
  }
  EXPECT_EQ(t->_active_capacity_score(), 100.0);
  cycle(160.0);
  cycle(162.0);
  EXPECT_EQ(t->_active_capacity_score(), 100.0);

  cycle(158.0);
  ASSERT_EQ(tank_events(root, "auto_recalibration").size(), 1U);
  ASSERT_EQ(t->active_class_library()["capacity_raw_score"], 100.0);
  EXPECT_EQ(t->_active_capacity_score(), 158.0);
  // Half a tank of the new size shows as half full, not four-fifths.
  t->add_minute(79.0, true, true, false, 9.5, 20.0, 300);
  ASSERT_TRUE(t->get_fill_pct());
  EXPECT_NEAR(*t->get_fill_pct(), 50.0, 1e-6);
  t->on_tank_manually_emptied({{"reason", "user_pressed_reset"}});

  t.reset();
  t = new_tracker();
  EXPECT_EQ(t->_active_capacity_score(), 158.0);

  // From the first cycle after it the library learns from the new cycles alone.
  struct Step {
    double score;
    double library;  // its capacity once the cycle is published, and the one shown
    std::vector<long long> cycles;
  };
  const Step steps[] = {
      {158.0, 158.0, {9}}, {160.0, 159.0, {9, 10}}, {156.0, 158.0, {9, 10, 11}}, {162.0, 159.0, {9, 10, 11, 12}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.score);
    cycle(step.score);
    EXPECT_EQ(t->active_class_library()["capacity_raw_score"], step.library);
    EXPECT_EQ(t->_active_capacity_score(), step.library);
    std::vector<long long> ids;
    const Json library = t->active_class_library();
    for (const Json& c : library["training_cycles"]) {
      ids.push_back(c["cycle_id"]);
    }
    EXPECT_EQ(ids, step.cycles);
  }

  // Without a fresh start of the reference the library stands first, however far the reference
  // has moved from it.
  t.reset();
  std::filesystem::remove_all(root.path(tank_dir));
  t = new_tracker();
  t->on_tank_emptied({{"reason", "initial_empty_confirmed"}});
  for (int i = 0; i < 4; ++i) {
    cycle(100.0);
  }
  t.reset();
  Json s = parse_json(root.read(tank_state_path));
  ASSERT_EQ(s["full_ref_valid_count"], 4);
  s["full_ref_median"] = 130.0;
  root.write(tank_state_path, json_text(s));
  t = new_tracker();
  EXPECT_EQ(t->_active_capacity_score(), 100.0);
}

// While the reference stands in, the running cycle's score still comes through the old
// library's factors: the capacity is the reference scaled by the cycle's corrected to raw score,
// so that the fill is raw score ÷ reference and the time to full runs in the capacity's unit. A
// library without an old cycle, or one that agrees with the reference, stands first.
TEST_F(FillDisplay, TheStandInReferenceCountsInTheCorrectedScoresUnit) {
  const Json old_cycle = {{"cycle_key", "1:1772900000"}, {"cycle_id", 1}};
  const Json new_cycle = {{"cycle_key", "2:1773000000"}, {"cycle_id", 2}};
  struct Case {
    const char* name;
    double raw, corrected;
    Json library_cycle;
    double library_capacity;
    double capacity;
    std::optional<double> pct;
  };
  const Case cases[] = {
      {"old library, factors below 1", 130.0, 91.0, old_cycle, 150.0, 182.0, 50.0},
      {"old library, nothing measured yet", 0.0, 0.0, old_cycle, 150.0, 260.0, 0.0},
      {"old library within 15 %", 130.0, 91.0, old_cycle, 240.0, 240.0, 91.0 / 2.4},
      {"new library", 130.0, 91.0, new_cycle, 150.0, 150.0, 91.0 / 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FillScoreTracker> t =
        start({{"full_ref_median", 260.0},
               {"full_ref_valid_count", 1},
               {"training_decisions",
                {{"1:1772900000", {{"eligible", true}, {"reason", "validated_complete"}, {"ts", 1772950000}}},
                 {"2:1773000000", {{"eligible", true}, {"reason", "validated_complete"}, {"ts", 1773050000}}}}},
               {"score_accum_persisted", c.raw},
               {"corrected_score_persisted", c.corrected}});
    Json library = {{"capacity_raw_score", c.library_capacity}, {"classes", Json::object()}};
    library["training_cycles"] = Json::array({c.library_cycle});
    t->set_active_class_library(library);
    ASSERT_TRUE(t->_active_capacity_score());
    EXPECT_NEAR(*t->_active_capacity_score(), c.capacity, 1e-9);
    ASSERT_TRUE(t->get_fill_pct());
    EXPECT_NEAR(*t->get_fill_pct(), *c.pct, 1e-9);
    EXPECT_NEAR(t->get_debug()["active_capacity_score"].get<double>(), c.capacity, 1e-9);
  }
}

TEST_F(FillDisplay, TheSnapshot) {
  std::filesystem::remove_all(root.path(tank_dir));
  FillScoreTracker fresh(root.path(tank_dir), TrackerTuning{}, analysis_at_once);
  EXPECT_EQ(fresh.get_debug().dump(),
            R"({"active_capacity_score":null,"active_model_version":null,"capture_started":false,"corrected_score_current":0.0,"cycle_id":0,"moisture_seen_in_cycle":false,"score_current":0.0})");
  std::unique_ptr<FillScoreTracker> t = start({{"score_accum_persisted", 4.0}, {"corrected_score_persisted", 3.0}});
  t->set_active_class_library(parse_json(R"({"model_version": "100-1-m0", "classes": {}})"));
  t->add_minute(1.5, true, true, true, 9.5, 20.0, 300);
  EXPECT_EQ(t->get_debug().dump(),
            R"({"active_capacity_score":100.0,"active_model_version":"100-1-m0","capture_started":true,"corrected_score_current":4.5,"cycle_id":3,"moisture_seen_in_cycle":true,"score_current":5.5})");
}

}  // namespace
}  // namespace damvex::testing
