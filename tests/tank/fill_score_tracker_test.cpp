/*
 * Feeds single minutes, full and empty reports and checkpoint calls to a FillScoreTracker and
 * checks its memory as well as the files it leaves behind. A test lays down a state file first and
 * then constructs the tracker, which takes its cycle and sums from that file. A minute adds to
 * sums held in RAM and appends one line to the raw file of the cycle; a due checkpoint moves the
 * RAM sums into the state file and logs an event. Time passes only when a test advances the clock
 * of the shared root, so intervals and file names are exact.
 */
#include "tank/fill_score_tracker.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/text/json_writer.hpp"
#include "support/config_fixture.hpp"
#include "support/tank_log.hpp"
#include "support/checked.hpp"
#include "tank/tank_services.hpp"

namespace damvex::testing {
namespace {

using Json = nlohmann::ordered_json;


// Holds the global maintenance flag for one scope. The destructor also runs when a failed ASSERT
// returns early, so the flag can't leak into the next test. It sets false instead of restoring an
// earlier value, so two of these must not be nested.
struct MaintenanceMode {
  MaintenanceMode() { tankmessung_wartungsmodus = true; }
  ~MaintenanceMode() { tankmessung_wartungsmodus = false; }
};

// A device in cycle 3 of its tank, begun an hour ago, checkpointed a minute ago.
class Tracker : public ConfigTest {
 protected:
  // A fixed local time makes timestamps repeatable; the rotation tests spell it out again in the
  // file name events_20260304_050607.jsonl.
  Tracker() { root.clock().set_local("2026-03-04 05:06:07"); }

  long long now() const { return _utc_ts(); }
  std::string dir() const { return root.path(tank_dir); }
  // Built by hand from cycle id and start time instead of asking the tracker, so that a changed
  // naming scheme shows up as a failure. TheReportsCountCyclesOnTheState compares it with
  // _raw_cycle_path.
  std::string raw_path() const {
    return std::string(tank_dir) + "/damvex_fuellstand_raw/cycle_3_" + std::to_string(started) + ".jsonl";
  }

  // The stored state of cycle 3 with the members of `over` laid over it.
  void store(const Json& over = Json::object()) {
    Json s = initial_tank_state();
    s["cycle_id"] = 3;
    s["capture_started"] = true;
    // One minute old, so with an interval of 900 s no checkpoint is due unless a test overrides
    // this member or advances the clock.
    s["last_ts"] = now() - 60;
    s["cycle_started_ts"] = started;
    // Overrides come last and replace whole top-level members; nothing is merged inside them. A
    // null is stored as null and does not remove the member.
    for (const auto& [k, v] : over.items()) {
      s[k] = v;
    }
    root.write(tank_state_path, json_text(s));
  }
  // The state has to be on disk before the constructor runs. Calling this again within a test
  // gives a new tracker on a rewritten state, but leaves the event log and raw files of the
  // previous one in place.
  std::unique_ptr<FillScoreTracker> start(const Json& over = Json::object()) {
    store(over);
    return std::make_unique<FillScoreTracker>(dir(), TrackerTuning{}, analysis_at_once);
  }

  // A file that was never written counts as having no lines, so a test can expect zero events
  // without checking for the file first.
  std::vector<Json> lines(const std::string& device_path) const {
    std::vector<Json> out;
    if (!root.exists(device_path)) {
      return out;
    }
    std::istringstream in(root.read(device_path));
    for (std::string line; std::getline(in, line);) {
      out.push_back(parse_json(line));
    }
    return out;
  }
  std::vector<Json> raw() const { return lines(raw_path()); }
  // Keeps the order of the log, so index 0 is the oldest event of that type.
  std::vector<Json> events(const std::string& type) const {
    std::vector<Json> out;
    for (const Json& e : lines(tank_events_path)) {
      if (e["type"] == type) {
        out.push_back(e);
      }
    }
    return out;
  }
  Json stored() const { return parse_json(root.read(tank_state_path)); }
  // Tells a replaced state file from an untouched one: a new file renamed over the old path brings
  // its own inode, even if the content were the same.
  ino_t state_inode() const {
    struct stat st{};
    ::stat(root.path(tank_state_path).c_str(), &st);
    return st.st_ino;
  }
  // A compressor minute at 20 °C with the given water content, a minute later than the last.
  static void on_minute(FillScoreTracker& t, double ah, double increment = 1.0, double temp = 20.0) {
    t.add_minute(increment, true, true, false, ah, temp, 300);
  }
  // Moves the clock only; on_minute leaves it alone. A test that needs minutes with different
  // timestamps has to call both.
  void next_minute() { root.clock().advance(60); }

  const long long started = now() - 3600;
};

// Two reasons for ignoring a minute, tested with one body: a state whose capture has not started,
// and the maintenance flag on a running cycle. In both, neither the files nor the sums, the
// moisture mark or the samples may change.
TEST_F(Tracker, BeforeCaptureAndInMaintenanceModeAMinuteChangesNothing) {
  for (const bool capture : {false, true}) {
    SCOPED_TRACE(capture ? "maintenance mode" : "before capture");
    // The comma expression writes the initial state first and only then constructs the tracker
    // that reads it.
    std::unique_ptr<FillScoreTracker> t =
        capture ? start() : (root.write(tank_state_path, json_text(initial_tank_state())), std::make_unique<FillScoreTracker>(dir()));
    const std::string before = root.read(tank_state_path);
    {
      // The optional switches the mode on for the second pass alone and ends it with the block,
      // before the checks below.
      std::optional<MaintenanceMode> mode;
      if (capture) {
        mode.emplace();
      }
      t->add_minute(5.0, true, true, true, 9.5, 20.0, 300);
      if (!capture) {
        // An hour ahead is well past the 900 s interval, so it is not the interval that holds this
        // checkpoint back.
        t->maybe_checkpoint(900.0, now() + 3600);
      }
    }
    EXPECT_TRUE(std::filesystem::is_empty(root.path("/var/www/html/damvex_fuellstand/damvex_fuellstand_raw")));
    // Compares the whole text of the state file, so a changed member that is not named here would
    // be noticed too.
    EXPECT_EQ(root.read(tank_state_path), before);
    EXPECT_FALSE(root.exists(tank_events_path));
    const TrackerMemory m = t->memory();
    EXPECT_EQ(m.score_accum_ram, 0.0);
    EXPECT_FALSE(m._moisture_seen_in_cycle);
    EXPECT_TRUE(m._recent_eta_samples.empty());
  }
}

// An off minute is written to the raw file but adds neither score nor elapsed time. The two cases
// sit on either side of the limit: a pause of 3600 s drops the earlier rate samples, one of 3599 s
// keeps them.
TEST_F(Tracker, AnOffMinuteClosesTheRunAndALongOffTimeEmptiesTheTimeToFullSamples) {
  struct Case {
    double off_s;
    bool emptied;
  };
  for (const Case c : {Case{3600, true}, Case{3599, false}}) {
    SCOPED_TRACE(c.off_s);
    // Both passes use the same root and the same cycle, so leftovers of the first would spoil the
    // line and event counts of the second.
    root.write(tank_events_path, "");
    std::filesystem::remove_all(root.path(raw_path()));
    std::unique_ptr<FillScoreTracker> t = start();
    on_minute(*t, 9.5, 2.0);
    next_minute();
    const long long off_at = now();
    t->add_minute(4.0, false, false, false, 9.5, 20.0, 3);
    const std::vector<Json> lines = raw();
    ASSERT_EQ(lines.size(), 2U);
    // The 4.0 handed in is logged as zero because the device was off. Comparing text also pins the
    // decimal form: 0.0, not 0.
    EXPECT_EQ(json_text(lines[1]["raw_increment"]), "0.0");
    EXPECT_EQ(lines[1]["class_key"], "off|t20.0|ah9.0|stable|m0");
    TrackerMemory m = t->memory();
    EXPECT_EQ(m.score_accum_ram, 2.0);
    // 60 and not 120: only the on minute counted.
    EXPECT_EQ(m._elapsed_wall_s_ram, 60);
    EXPECT_EQ(m._last_off_ts, off_at);
    EXPECT_FALSE(m._delta_cycle_active);
    const std::vector<Json> closed = events("dehu_cycle_delta");
    ASSERT_EQ(closed.size(), 1U);
    EXPECT_EQ(closed[0]["context"]["reason"], "relay_off");
    EXPECT_EQ(closed[0]["context"]["minutes"], 1);

    root.clock().advance(c.off_s);
    on_minute(*t, 9.5, 3.0);
    m = t->memory();
    EXPECT_FALSE(m._last_off_ts);
    if (c.emptied) {
      ASSERT_EQ(m._recent_eta_samples.size(), 1U);
      // With the samples gone the average starts afresh at the new rate of 3.0, with no share of
      // the earlier 2.0.
      EXPECT_EQ(m._eta_rate_ema, 3.0);
    } else {
      ASSERT_EQ(m._recent_eta_samples.size(), 2U);
      // The new rate weighs 8 % and the old average 92 %: 0.24 + 1.84 = 2.08.
      EXPECT_EQ(m._eta_rate_ema, 0.08 * 3.0 + 0.92 * 2.0);
    }
    EXPECT_EQ(m._recent_eta_samples.back().first, m._eta_rate_ema);
    EXPECT_EQ(m._recent_eta_samples.back().second, 60.0);
  }
}

// A key joins operating mode, temperature band, humidity band, humidity trend and moisture mark.
// Temperatures are rounded down, below zero too: 21.3 gives 20.0 and -3.1 gives -4.0. If either
// measurement is missing, both bands shrink to a single "unknown"; the trend needs only the
// humidity and so survives a missing temperature.
TEST_F(Tracker, ClassKeys) {
  struct Case {
    const char* name;
    std::optional<double> previous_ah;  // of the minute before, on the same cycle
    double temp, ah;
    bool on, compressing, moisture;
    const char* key;
  };
  const double nan = no_value;
  const Case cases[] = {
      {"rising", 9.6, 21.3, 9.7, true, true, false, "compressor|t20.0|ah9.0|rising|m0"},
      {"the first minute", std::nullopt, 21.3, 9.7, true, true, false, "compressor|t20.0|ah9.0|unknown|m0"},
      {"below zero", 9.7, -3.1, 9.7, true, true, false, "compressor|t-4.0|ah9.0|stable|m0"},
      {"a rounded -0.04", 9.7, -0.0, 9.7, true, true, false, "compressor|t0.0|ah9.0|stable|m0"},
      {"no temperature, fan", 9.7, nan, 9.72, true, false, false, "fan|unknown|stable|m0"},
      {"no water content", 9.7, 20.0, nan, true, true, false, "compressor|unknown|unknown|m0"},
      {"falling", 9.7, 20.0, 9.6, true, true, false, "compressor|t20.0|ah9.0|falling|m0"},
      {"just stable", 9.7, 20.0, 9.74, true, true, false, "compressor|t20.0|ah9.0|stable|m0"},
      {"off with a moisture entry", 9.7, 25.9, 12.0, false, false, true, "off|t24.0|ah12.0|rising|m1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run in the same cycle and so share one raw file; it is removed to keep the minutes
    // of one case away from the next.
    std::filesystem::remove_all(root.path(raw_path()));
    std::unique_ptr<FillScoreTracker> t = start();
    // The trend compares with the water content of the minute before. Without one it is unknown,
    // which differs from stable.
    if (c.previous_ah) {
      on_minute(*t, *c.previous_ah);
    }
    EXPECT_EQ(t->_condition_class_key(c.temp, c.ah, c.on, c.compressing, c.moisture).first, c.key);
  }
  std::unique_ptr<FillScoreTracker> t = start();
  on_minute(*t, 9.6);
  const std::optional<double> change = t->_condition_class_key(20.0, 9.7, true, true, false).second;
  ASSERT_TRUE(change);
  // The change is handed on unrounded. 9.7 - 9.6 falls just short of 0.1 in binary, yet the first
  // case above expects the same step to be "rising", so a strict comparison with 0.1 would break
  // it.
  EXPECT_EQ(*change, 0.09999999999999964);
}

// Confidence scales how far a factor moves away from 1: "half" gives 1 + 0.5 × (1.5 - 1) = 1.25.
// Confidence is capped at 1, so "over" gives 1.2 and not 1.6, and without a confidence the factor
// stays 1. Results are held within 0.3 and 1.7, as "low" and "high" show. An unlisted class or a
// factor of 0 counts as 1.
TEST_F(Tracker, FactorsOfTheActiveLibrary) {
  std::unique_ptr<FillScoreTracker> t = start();
  t->set_active_class_library(parse_json(R"({"classes": {
      "half": {"factor": 1.5, "confidence": 0.5},
      "high": {"factor": 2.5, "confidence": 1},
      "zero": {"factor": 0, "confidence": 1},
      "unsure": {"factor": 0.5},
      "over": {"factor": 1.2, "confidence": 3},
      "low": {"factor": 0.1, "confidence": 1}}})"));
  const std::pair<const char*, double> cases[] = {{"missing", 1.0}, {"half", 1.25}, {"high", 1.7}, {"zero", 1.0},
                                                  {"unsure", 1.0},  {"over", 1.2},  {"low", 0.3}};
  for (const auto& [key, factor] : cases) {
    EXPECT_DOUBLE_EQ(t->_factor_for_class(key), factor) << key;
  }
  // The corrected score and the raw line carry the factor of the minute's class.
  t->set_active_class_library(
      parse_json(R"({"model_version": "m-1", "classes": {"compressor|t20.0|ah9.0|unknown|m0": {"factor": 1.5, "confidence": 0.5}}})"));
  // The first minute of a cycle has an unknown trend, which is why the library above lists that
  // key. 4.0 × 1.25 gives the corrected 5.0.
  on_minute(*t, 9.5, 4.0);
  EXPECT_EQ(t->memory().corrected_score_ram, 5.0);
  EXPECT_EQ(testing::last_of(raw())["display_factor"], 1.25);
  EXPECT_EQ(testing::last_of(raw())["model_version"], "m-1");
}

TEST_F(Tracker, OnRunsYieldTheirHumidityDrop) {
  struct Case {
    const char* name;
    std::vector<double> ah;
    bool accepted;
    double start_median, end_median, delta;
    std::vector<std::string> dirty;
  };
  const Case cases[] = {
      {"12 clean minutes",
       {12.0, 11.9, 11.8, 11.7, 11.6, 11.5, 11.4, 11.3, 11.2, 11.1, 11.0, 10.9},
       true, 11.8, 11.1, 0.7, {}},
      {"11 minutes", {12.0, 11.9, 11.8, 11.7, 11.6, 11.5, 11.4, 11.3, 11.2, 11.1, 11.0}, false, 11.8, 11.2, 0.0, {}},
      {"a jump of 0.9",
       {12.0, 11.9, 11.8, 11.7, 11.6, 10.7, 10.6, 10.5, 10.4, 10.3, 10.2, 10.1},
       false, 11.8, 10.3, 0.0, {"abs_humidity_jump"}},
      {"rising", {10.0, 10.1, 10.2, 10.3, 10.4, 10.5, 10.6, 10.7, 10.8, 10.9, 11.0, 11.1}, true, 10.2, 10.9, 0.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write(tank_events_path, "");
    std::unique_ptr<FillScoreTracker> t = start();
    for (const double ah : c.ah) {
      on_minute(*t, ah);
      next_minute();
    }
    // The run stays open until an off minute closes it; only then are the event written and the
    // drop credited.
    t->add_minute(0.0, false, false, false, c.ah.back(), 20.0, 0);
    EXPECT_NEAR(t->memory().delta_score_ram, c.delta, 1e-9);
    const std::vector<Json> closed = events("dehu_cycle_delta");
    ASSERT_EQ(closed.size(), 1U);
    const Json& ctx = closed[0]["context"];
    EXPECT_EQ(ctx["accepted"], c.accepted);
    EXPECT_EQ(ctx["minutes"], static_cast<int>(c.ah.size()));
    EXPECT_NEAR(ctx["start_ah_median"].get<double>(), c.start_median, 1e-9);
    EXPECT_NEAR(ctx["end_ah_median"].get<double>(), c.end_median, 1e-9);
    EXPECT_NEAR(ctx["delta_gm3"].get<double>(), c.delta, 1e-9);
    EXPECT_EQ(ctx["dirty_reasons"], Json(c.dirty));
  }
  // Reasons come sorted, medians are null without values.
  root.write(tank_events_path, "");
  // A single minute with two faults: no humidity and a moisture entry. Calling
  // _finalize_delta_cycle directly closes the run with a chosen reason and without an off minute.
  std::unique_ptr<FillScoreTracker> t = start();
  t->add_minute(1.0, true, true, true, no_value, 20.0, 300);
  t->_finalize_delta_cycle("tank_full");
  const Json ctx = events("dehu_cycle_delta").at(0)["context"];
  EXPECT_EQ(ctx["reason"], "tank_full");
  EXPECT_EQ(ctx["dirty_reasons"], Json({"invalid_abs_humidity", "moisture_entry"}));
  EXPECT_TRUE(ctx["start_ah_median"].is_null());
  EXPECT_TRUE(ctx["end_ah_median"].is_null());
}

TEST_F(Tracker, AMoistureEntryOnAnOffMinuteMarksTheCycle) {
  std::unique_ptr<FillScoreTracker> t = start();
  t->add_minute(0.0, false, false, true, 9.5, 20.0, 2);
  // Stored by the minute itself, with no checkpoint call in between, so the mark does not depend
  // on the checkpoint interval.
  EXPECT_EQ(stored()["cycle_moisture_context"], true);
  EXPECT_TRUE(t->memory()._moisture_seen_in_cycle);
  EXPECT_FALSE(t->memory()._delta_cycle_active);
  next_minute();
  on_minute(*t, 9.4);
  const std::vector<Json> lines = raw();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0]["class_key"], "off|t20.0|ah9.0|unknown|m1");
  // The mark belongs to the cycle, so this minute gets m1 although it reports no moisture itself.
  // The off minute also serves as the reference for the trend: 9.5 to 9.4 is falling.
  EXPECT_EQ(lines[1]["class_key"], "compressor|t20.0|ah9.0|falling|m1");
  // Only an on-run is spoilt by it; this one began after the entry.
  EXPECT_FALSE(t->memory()._delta_cycle_dirty);
}

TEST_F(Tracker, TheRawLineAndAnInvalidIncrement) {
  // With no last_ts a checkpoint is due at once, so the call at the end of this test writes the
  // state without the clock being moved by 900 s.
  std::unique_ptr<FillScoreTracker> t = start({{"last_ts", nullptr}});
  const long long ts = now();
  t->add_minute(3.75, true, true, false, 9.25, 21.5, 192);
  EXPECT_EQ(root.read(raw_path()),
            "{\"abs_humidity_delta_gm3\":null,\"abs_humidity_gm3\":9.25,"
            "\"class_key\":\"compressor|t20.0|ah9.0|unknown|m0\",\"cycle_id\":3,\"cycle_started_ts\":" +
                std::to_string(started) +
                ",\"display_factor\":1.0,\"dt_s\":60,\"is_compressing\":true,\"is_on\":true,\"model_version\":null,"
                "\"moisture_entry\":false,\"power_w\":192,\"raw_increment\":3.75,\"schema_version\":1,"
                "\"temp_c\":21.5,\"ts\":" +
                std::to_string(ts) + "}\n");
  // What is whole by its type is written without a fraction; measured decimals keep theirs.
  for (const char* key : {"cycle_id", "cycle_started_ts", "dt_s", "power_w", "schema_version", "ts"}) {
    EXPECT_TRUE(raw().at(0)[key].is_number_integer()) << key;
  }
  for (const char* key : {"abs_humidity_gm3", "display_factor", "raw_increment", "temp_c"}) {
    EXPECT_TRUE(raw().at(0)[key].is_number_float()) << key;
  }
  next_minute();
  // The NaN increment adds nothing to the score, but the minute is still logged and its 60 s still
  // count: the state ends with 3.75 points and 120 s.
  t->add_minute(no_value, true, true, false, 9.2, no_value, std::nullopt);
  const Json line = raw().at(1);
  EXPECT_TRUE(line["power_w"].is_null());
  EXPECT_EQ(json_text(line["raw_increment"]), "0.0");
  EXPECT_TRUE(line["temp_c"].is_null());
  EXPECT_NE(verbose().find("ungueltiges Minuteninkrement nan als 0 gezaehlt"), std::string::npos) << verbose();
  t->maybe_checkpoint(900.0);
  EXPECT_EQ(json_text(stored()["score_accum_persisted"]), "3.75");
  EXPECT_EQ(json_text(stored()["corrected_score_persisted"]), "3.75");
  EXPECT_EQ(stored()["elapsed_wall_s_persisted"], 120);
}

TEST_F(Tracker, TwentyMinutesAppendTwentyLinesAndReplaceTheStateOnce) {
  // Starting the interval at the current time puts the first checkpoint exactly at minute 15. The
  // next would be due at minute 30, after the loop has ended.
  std::unique_ptr<FillScoreTracker> t = start({{"last_ts", now()}});
  ino_t inode = state_inode();
  std::vector<int> replaced_at;
  for (int minute = 1; minute <= 20; ++minute) {
    next_minute();
    on_minute(*t, 9.5);
    t->maybe_checkpoint(900.0);
    if (state_inode() != inode) {
      replaced_at.push_back(minute * 60);
      inode = state_inode();
    }
  }
  EXPECT_EQ(raw().size(), 20U);
  EXPECT_EQ(replaced_at, std::vector<int>{900});
  EXPECT_EQ(events("checkpoint").size(), 1U);
}

TEST_F(Tracker, AFailedRawLineIsLoggedAndItsMinuteStillCounts) {
  std::unique_ptr<FillScoreTracker> t = start({{"last_ts", now()}});
  // Removed after construction, so that appending the raw line fails on a tracker that started
  // normally.
  std::filesystem::remove_all(root.path("/var/www/html/damvex_fuellstand/damvex_fuellstand_raw"));
  EXPECT_NO_THROW(t->add_minute(2.5, true, true, false, 9.5, 20.0, 300));
  EXPECT_NE(errors().find("damvex_fuellstand_raw"), std::string::npos) << errors();
  EXPECT_EQ(t->memory().score_accum_ram, 2.5);
  root.clock().advance(900);
  // The score goes from RAM to the state file and does not need the raw line that was lost.
  t->maybe_checkpoint(900.0);
  EXPECT_EQ(json_text(stored()["score_accum_persisted"]), "2.5");
}

// The limit is inclusive: 900 s is due, 899 s is not. A last_ts in the future, as after the clock
// was set back, is due at once; otherwise checkpoints would stop until the clock had caught up.
TEST_F(Tracker, ACheckpointIsDueAfterTheIntervalOrWithTheClockBehind) {
  struct Case {
    const char* name;
    std::optional<long long> age;  // of `last_ts`; none: null
    bool due;
  };
  const Case cases[] = {
      {"never checkpointed", std::nullopt, true},
      {"900 s ago", 900, true},
      {"899 s ago", 899, false},
      {"the clock an hour behind", -3600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write(tank_events_path, "");
    std::filesystem::remove_all(root.path(raw_path()));
    std::unique_ptr<FillScoreTracker> t =
        start({{"last_ts", c.age ? Json(now() - *c.age) : Json(nullptr)},
               {"score_accum_persisted", 1.5},
               {"corrected_score_persisted", 1.25},
               {"delta_score_persisted", 0.5},
               {"elapsed_wall_s_persisted", 600}});
    const std::string before = root.read(tank_state_path);
    on_minute(*t, 9.5, 3.0);
    t->maybe_checkpoint(900.0);
    const std::vector<Json> checkpoints = events("checkpoint");
    if (!c.due) {
      EXPECT_TRUE(checkpoints.empty());
      EXPECT_EQ(root.read(tank_state_path), before);
      // Memory holds just the part gained since the last checkpoint; the stored 1.5 is not
      // included.
      EXPECT_EQ(t->memory().score_accum_ram, 3.0);
      continue;
    }
    ASSERT_EQ(checkpoints.size(), 1U);
    Json want = Json::object();
    // Stored sums plus this minute, whose factor is 1: 1.25 + 3.0 here and 1.5 + 3.0 for the raw
    // score. The delta stays at 0.5 because the on-run is still open.
    want["corrected_score_persisted"] = 4.25;
    want["cycle_id"] = 3;
    want["delta_score_persisted"] = 0.5;
    want["reason"] = "interval_900s";
    want["schema_version"] = 3;
    want["score_persisted"] = 4.5;
    want["ts"] = now();
    want["type"] = "checkpoint";
    EXPECT_EQ(json_text(checkpoints[0]), json_text(want));
    const Json s = stored();
    EXPECT_EQ(s["last_ts"], now());
    EXPECT_EQ(s["elapsed_wall_s_persisted"], 660);
    EXPECT_EQ(s["eta_rate_ema"], 3.0);
    const TrackerMemory m = t->memory();
    // The RAM part has to go back to zero once it is stored, or the next checkpoint would add it a
    // second time.
    EXPECT_EQ(m.score_accum_ram, 0.0);
    EXPECT_EQ(m.last_persist_ts, now());
  }
}

// 5 MiB is 5 × 1024 × 1024 = 5242880 bytes. A log of exactly that size is rotated, one a byte
// smaller stays.
TEST_F(Tracker, TheEventLogIsRotatedFromFiveMebibytes) {
  const std::string rotated = std::string(tank_dir) + "/events_20260304_050607.jsonl";
  for (const std::size_t size : {std::size_t{5242880}, std::size_t{5242879}}) {
    SCOPED_TRACE(size);
    // A file already has the name that rotation will choose at this second. Rotation replaces it;
    // without rotation its 3 bytes remain.
    root.write(rotated, "old");
    root.write(tank_events_path, std::string(size, 'x'));
    std::unique_ptr<FillScoreTracker> t = start();
    const bool big = size == 5242880;
    EXPECT_EQ(t->rotate_events_if_needed(5), big);
    EXPECT_EQ(root.exists(tank_events_path), !big);
    EXPECT_EQ(root.read(rotated).size(), big ? size : 3U);
    // After a rotation there is no log left to rotate, and a missing file is answered with false,
    // not with an error.
    EXPECT_EQ(t->rotate_events_if_needed(), false);
  }
}

TEST_F(Tracker, AnEventLogThatCannotBeRotatedIsLoggedAndGrowsOn) {
  const std::string rotated = std::string(tank_dir) + "/events_20260304_050607.jsonl";
  const std::string big(5242880, 'x');
  root.write(tank_events_path, big);
  // Makes the rename to this one target fail as on a read-only file system; other writes are not
  // affected. Passing 0 further down lifts it again.
  root.fs().fail_rename_to(root.path(rotated), EROFS);
  std::unique_ptr<FillScoreTracker> t = start();
  // Starts as true so that the false expected below can only come from the call.
  bool done = true;
  ASSERT_NO_THROW(done = t->rotate_events_if_needed(5));
  EXPECT_FALSE(done);
  EXPECT_FALSE(root.exists(rotated));
  EXPECT_NE(errors().find("Ereignisprotokoll " + dir() + "/damvex_fuellstand_events.jsonl nicht umbenannt"),
            std::string::npos)
      << errors();
  // Provokes an event: it has to be appended behind the existing 5 MiB, so a failed rotation loses
  // neither old nor new entries.
  t->on_tank_manually_emptied({{"reason", "user_pressed_reset"}});
  const std::string grown = root.read(tank_events_path);
  EXPECT_EQ(grown.substr(0, big.size()), big);
  EXPECT_GT(grown.size(), big.size());
  root.fs().fail_rename_to(root.path(rotated), 0);
  EXPECT_TRUE(t->rotate_events_if_needed(5));
  EXPECT_EQ(root.read(rotated), grown);
}

// A state without the current algorithm version is reset by the constructor: the cycle returns to
// 0, capture ends and the learnt window is emptied, while last_full_cycle_key is kept. The event
// carries the cycle id after the reset, hence 0 and not 3.
TEST_F(Tracker, AnOlderStateIsMigratedOnce) {
  std::unique_ptr<FillScoreTracker> t =
      start({{"algo_version", nullptr}, {"last_full_cycle_key", "3:100"}, {"full_scores_window", Json::array({5.0})}});
  const std::vector<Json> migrations = events("algorithm_migration");
  ASSERT_EQ(migrations.size(), 1U);
  EXPECT_EQ(compact(migrations[0]["context"]), R"({"from":null,"to":"v3-learning-1"})");
  EXPECT_EQ(migrations[0]["cycle_id"], 0);
  const Json s = stored();
  EXPECT_EQ(s["cycle_id"], 0);
  EXPECT_EQ(s["capture_started"], false);
  EXPECT_EQ(s["algo_version"], "v3-learning-1");
  EXPECT_EQ(compact(s["algo_params"]), R"({"raw_data":"minute-jsonl","class_model":"regularized-context-v1"})");
  EXPECT_EQ(s["full_scores_window"], Json::array());
  EXPECT_TRUE(s["cycle_started_ts"].is_null());
  EXPECT_EQ(s["last_full_cycle_key"], "3:100");
  EXPECT_FALSE(t->capture_started());

  // The first tracker has stored the new version, so a second one finds nothing to migrate and the
  // count stays at one.
  const FillScoreTracker second(dir());
  EXPECT_EQ(events("algorithm_migration").size(), 1U);

  std::filesystem::remove_all(root.path(tank_dir));
  // With no stored state there is nothing to migrate, so a first start must not log a migration.
  FillScoreTracker fresh(dir());
  EXPECT_FALSE(root.exists(tank_events_path));
}

TEST_F(Tracker, TheReportsCountCyclesOnTheState) {
  // Starts with a score and a moisture mark, so that the 0.0 and false found after emptying prove
  // a real reset.
  std::unique_ptr<FillScoreTracker> t = start({{"score_accum_persisted", 7.0}, {"cycle_moisture_context", true}});
  on_minute(*t, 9.5, 2.0);
  EXPECT_EQ(t->_cycle_learning_key(), "3:" + std::to_string(started));
  EXPECT_FALSE(t->current_cycle_has_confirmed_full());
  // Full only marks the running cycle by its key, id and start time joined by a colon. The cycle
  // id moves on when the tank is reported empty, and the confirmation no longer holds for the new
  // cycle.
  t->on_tank_full({{"full_detect_reason", "power_pattern"}});
  EXPECT_TRUE(t->current_cycle_has_confirmed_full());
  EXPECT_EQ(stored()["last_full_cycle_key"], "3:" + std::to_string(started));
  next_minute();
  t->on_tank_emptied({{"reason", "power_recovery_after_full"}});
  const Json s = stored();
  EXPECT_EQ(s["cycle_id"], 4);
  EXPECT_EQ(s["cycle_started_ts"], now());
  EXPECT_EQ(s["last_ts"], now());
  EXPECT_EQ(json_text(s["score_accum_persisted"]), "0.0");
  EXPECT_EQ(s["cycle_moisture_context"], false);
  EXPECT_FALSE(t->current_cycle_has_confirmed_full());
  // Without arguments the path follows the running cycle; with id and start time it still finds
  // the file of a finished one.
  EXPECT_EQ(t->_raw_cycle_path(), dir() + "/damvex_fuellstand_raw/cycle_4_" + std::to_string(now()) + ".jsonl");
  EXPECT_EQ(t->_raw_cycle_path(3, started), root.path(raw_path()));
  const TrackerMemory m = t->memory();
  EXPECT_EQ(m.score_accum_ram, 0.0);
  EXPECT_TRUE(m._recent_eta_samples.empty());
  EXPECT_FALSE(m._moisture_seen_in_cycle);
  // A restart reads the same state.
  FillScoreTracker again(dir());
  EXPECT_EQ(again.cycle_id(), 4);
  EXPECT_TRUE(again.capture_started());
}

}  // namespace
}  // namespace damvex::testing
