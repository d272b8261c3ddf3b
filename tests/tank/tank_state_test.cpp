/*
 * Checks that the tank state survives the way from the file into the TankState record and back
 * without any change the program didn't make. The tests put a text into the status file, read it
 * with read_tank_state, sometimes set members, write it with write_tank_state and compare the
 * bytes. For values of a wrong type the result of load_state is the measure, so the record and the
 * JSON load can't drift apart. The two stored samples are the base from which the tests make their
 * variants.
 */
#include "tank/tank_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/text/json_writer.hpp"
#include "support/config_fixture.hpp"
#include "support/tank_log.hpp"
#include "tank/tank_store.hpp"

namespace damvex::testing {
namespace {

using Json = nlohmann::ordered_json;

// The state a simulated day left: a running cycle with its later members.
constexpr const char* running_cycle = R"({
    "schema_version": 3,
    "cycle_id": 1,
    "capture_started": true,
    "score_accum_persisted": 1682.6808754198578,
    "corrected_score_persisted": 1682.6808754198578,
    "delta_score_persisted": 0.0,
    "last_ts": 1781146891,
    "algo_version": "v3-learning-1",
    "algo_params": null,
    "full_scores_window": [],
    "full_ref_ema": null,
    "full_ref_median": null,
    "full_ref_valid_count": 0,
    "delta_full_scores_window": [],
    "delta_full_ref_median": null,
    "delta_full_ref_valid_count": 0,
    "rejected_streak": 0,
    "rejected_scores_window": [],
    "pending_full_cycle": null,
    "training_decisions": {},
    "active_measurement_anchor": null,
    "cycle_moisture_context": true,
    "cycle_started_ts": 1781100060,
    "elapsed_wall_s_persisted": 39240,
    "eta_rate_ema": 0.6210348135779653
})";

// A learnt tank with a full waiting for its emptying, a decision, an anchor and members in the
// order a reset, then a full report placed them.
constexpr const char* learnt_tank = R"({
    "schema_version": 3,
    "cycle_id": 4,
    "capture_started": true,
    "score_accum_persisted": 1682.6808754198578,
    "corrected_score_persisted": 1701.25,
    "delta_score_persisted": 3.1,
    "last_ts": 1781146891,
    "algo_version": "v3-learning-1",
    "algo_params": {
        "raw_data": "minute-jsonl",
        "class_model": "regularized-context-v1"
    },
    "full_scores_window": [
        1650.5,
        1702.0,
        1e-05
    ],
    "full_ref_ema": 1677.3333333333333,
    "full_ref_median": 1650.5,
    "full_ref_valid_count": 3,
    "delta_full_scores_window": [
        2.75
    ],
    "delta_full_ref_median": 2.75,
    "delta_full_ref_valid_count": 1,
    "rejected_streak": 1,
    "rejected_scores_window": [
        900.0
    ],
    "pending_full_cycle": {
        "schema_version": 1,
        "status": "pending_validation",
        "cycle_key": "4:1781100060",
        "cycle_id": 4,
        "cycle_started_ts": 1781100060,
        "full_ts": 1781146800,
        "full_score": 1682.6808754198578,
        "corrected_full_score": 1701.25,
        "delta_full_score": 3.1,
        "full_detect_reason": "power_pattern",
        "context": {
            "full_detect_reason": "power_pattern"
        }
    },
    "training_decisions": {
        "3:1781000000": {
            "eligible": true,
            "reason": "validated_complete",
            "ts": 1781090000,
            "context": {}
        }
    },
    "active_measurement_anchor": {
        "schema_version": 1,
        "cycle_key": "4:1781100060",
        "measurement_ts": 1781120000,
        "target_fraction": 0.5,
        "water_ml": 2000.0,
        "tank_capacity_ml": 4000.0,
        "corrected_score": 850.0,
        "raw_score": 840.0,
        "capacity_score_at_measurement": null,
        "session_id": "s-1"
    },
    "cycle_moisture_context": false,
    "elapsed_wall_s_persisted": 39240,
    "cycle_started_ts": 1781100060,
    "eta_rate_ema": 0.6210348135779653,
    "last_full_cycle_key": "4:1781100060"
})";

// Holds the way through the file that the tests share. The file is written and read by its path on
// the device, the store functions get the folder, and both must mean the same file.
class TankStateTest : public ConfigTest {
 protected:
  // A fixed time keeps the results repeatable should anything stamp one.
  TankStateTest() { root.clock().set_local("2026-03-04 05:06:07"); }
  std::string dir() { return verzeichnis_tankberechnung(); }
  // The file after a read into the record and a write of it.
  std::string read_and_written(const std::string& stored) {
    // Replaces whatever an earlier call left, so one test can use the helper several times.
    root.write(tank_state_path, stored);
    write_tank_state(dir(), read_tank_state(dir()));
    return root.read(tank_state_path);
  }
};

// The three texts differ in their later members. The running cycle has cycle_started_ts before
// elapsed_wall_s_persisted, the learnt tank has them the other way round, and the initial state
// has neither. A writer with one fixed order for them would fail on one of the two samples.
TEST_F(TankStateTest, StatesAsTheProgramWritesThemGoBackByteForByte) {
  for (const std::string& stored : {std::string(running_cycle), std::string(learnt_tank), json_text(initial_tank_state())}) {
    EXPECT_EQ(read_and_written(stored), stored);
  }
}

TEST_F(TankStateTest, UnknownMembersStayInTheirPlace) {
  Json stored = parse_json(running_cycle);
  // The object is built anew because an ordered JSON object appends a new key at its end. Only by
  // copying member for member can the unknown one be placed right after cycle_id.
  Json with_unknown = Json::object();
  for (const auto& [key, value] : stored.items()) {
    with_unknown[key] = value;
    if (key == "cycle_id") {
      // The inner keys stand as b, then a, so sorting them on the way would show.
      with_unknown["eigenes"] = Json{{"b", 1}, {"a", Json::array({1, 2.5, "x"})}};
    }
  }
  // A second unknown member at the very end, where the program also appends its own later ones.
  with_unknown["spaeter"] = 17;
  const std::string text = json_text(with_unknown);
  EXPECT_EQ(read_and_written(text), text);

  // The program's own changes leave them where they are.
  TankState s = read_tank_state(dir());
  s.cycle_id = 2;
  // The running cycle has no such member yet, so setting it must append it after "spaeter", while
  // the changed cycle_id stays where it was.
  s.set_last_full_cycle_key("2:1781100060");
  write_tank_state(dir(), s);
  // Follows the same rule as the record: assigning to an existing key keeps its place, and a new
  // key goes to the end.
  Json want = with_unknown;
  want["cycle_id"] = 2;
  want["last_full_cycle_key"] = "2:1781100060";
  EXPECT_EQ(root.read(tank_state_path), json_text(want));
}

// A number read and not set goes back in the spelling it had, while a number the program sets gets
// the spelling of its own type.
TEST_F(TankStateTest, NumbersKeepTheirSpellingUntilTheProgramSetsThem) {
  Json stored = parse_json(running_cycle);
  // Whole numbers are stored here with a fraction and fractional ones without, which are the two
  // spellings a conversion would lose.
  stored["cycle_id"] = 3.0;
  stored["score_accum_persisted"] = 12;
  stored["last_ts"] = 1781146891.0;
  // The largest unsigned 64-bit number has no exact double. If it passed through one, the text
  // would come back changed.
  stored["full_ref_ema"] = 18446744073709551615ULL;
  stored["full_ref_median"] = -4;
  stored["elapsed_wall_s_persisted"] = 60.0;
  stored["eta_rate_ema"] = 1;
  const std::string text = json_text(stored);
  EXPECT_EQ(read_and_written(text), text);

  TankState s = read_tank_state(dir());
  // Reading converts although the spelling is kept: 3.0 reads as 3, 12 as 12.0 and -4 as -4.0.
  EXPECT_EQ(s.cycle_id.get(), 3);
  EXPECT_EQ(s.score_accum_persisted.get(), 12.0);
  EXPECT_EQ(s.full_ref_median.get(), -4.0);
  s.cycle_id = s.cycle_id.get() + 1;
  // Adds nothing, yet the member counts as set and 12 becomes 12.0. It is the assignment that ends
  // the old spelling, not a difference in value.
  s.score_accum_persisted = s.score_accum_persisted.get() + 0.0;
  s.set_elapsed_wall_s_persisted(60);
  write_tank_state(dir(), s);
  // Just the three members that were set change: 3.0 becomes 4, 12 becomes 12.0 and 60.0 becomes
  // 60. last_ts keeps its 1781146891.0 because nobody set it.
  stored["cycle_id"] = 4;
  stored["score_accum_persisted"] = 12.0;
  stored["elapsed_wall_s_persisted"] = 60;
  EXPECT_EQ(root.read(tank_state_path), json_text(stored));
}

// The values reach the record already mended by the load's rules, and writing the record gives the
// same text as the mended JSON.
TEST_F(TankStateTest, MembersOfAnotherTypeReadAsTheLoadMendsThem) {
  Json stored = parse_json(learnt_tank);
  stored["cycle_id"] = "vier";
  // The two flags follow different rules: the number 1 isn't accepted for capture_started, which
  // reads as false, while the text "ja" makes cycle_moisture_context true.
  stored["capture_started"] = 1;
  stored["full_ref_median"] = true;
  // Keeps the usable numbers in their order: -1 and "x" drop out, and the whole number 2 reads as
  // 2.0.
  stored["full_scores_window"] = Json::array({2, -1, "x", 3.5});
  stored["pending_full_cycle"] = Json::array();
  stored["cycle_moisture_context"] = "ja";
  stored["eta_rate_ema"] = "schnell";
  stored["last_full_cycle_key"] = 4;
  root.write(tank_state_path, json_text(stored));
  // Has to be taken before the record is written back, since afterwards the file no longer holds
  // the wrong types.
  const std::string mended = json_text(load_state(dir()));

  const TankState s = read_tank_state(dir());
  EXPECT_EQ(s.cycle_id.get(), 0);
  EXPECT_FALSE(s.capture_started);
  EXPECT_FALSE(s.full_ref_median.get());
  EXPECT_EQ(s.full_scores_window, (std::vector<double>{2.0, 3.5}));
  EXPECT_FALSE(s.pending_full_cycle);
  EXPECT_TRUE(s.cycle_moisture_context);
  // Members that a state may lack read as missing when their type is wrong, whereas cycle_id above
  // falls back to 0.
  EXPECT_FALSE(s.eta_rate_ema());
  EXPECT_FALSE(s.last_full_cycle_key());
  write_tank_state(dir(), s);
  EXPECT_EQ(root.read(tank_state_path), mended);
}

// The members of a pending full cycle are read one by one, so one of a wrong type is lost alone
// and the rest stays usable.
TEST_F(TankStateTest, APendingFullGoesBackAsReadAndReadsNoneForWhatTheLoadRemoved) {
  Json stored = parse_json(learnt_tank);
  Json& pending = stored["pending_full_cycle"];
  // Mixes what is removed with what is kept: a text for a number, a whole number for a score, a
  // fraction for a timestamp, an unknown member and a missing one.
  pending["cycle_id"] = "vier";
  pending["full_score"] = 1682;
  pending["full_ts"] = 1781146800.0;
  pending["eigenes"] = Json::array({1, "x"});
  pending.erase("delta_full_score");
  root.write(tank_state_path, json_text(stored));
  const std::string mended = json_text(load_state(dir()));

  const TankState s = read_tank_state(dir());
  // The reference below needs a value, so the test must stop here if there is none.
  ASSERT_TRUE(s.pending_full_cycle);
  const PendingFullCycle& p = *s.pending_full_cycle;
  EXPECT_EQ(p.cycle_key(), "4:1781100060");
  // A member the load removed and one that was never stored, such as delta_full_score, look the
  // same to the caller: both are empty.
  EXPECT_FALSE(p.cycle_id());
  EXPECT_EQ(p.full_score(), 1682.0);
  EXPECT_EQ(p.full_ts(), 1781146800);
  EXPECT_FALSE(p.delta_full_score());
  EXPECT_EQ(p.full_detect_reason(), Json("power_pattern"));
  write_tank_state(dir(), s);
  EXPECT_EQ(root.read(tank_state_path), mended);

  // A new one is written in the order the stored states have.
  TankState fresh = s;
  // Neither schema_version nor status is given here, yet the text compared with has both as its
  // first members. So they have to come from the record itself.
  fresh.pending_full_cycle = PendingFullCycle({.cycle_key = "4:1781100060",
                                               .cycle_id = 4,
                                               .cycle_started_ts = 1781100060,
                                               .full_ts = 1781146800,
                                               .full_score = 1682.6808754198578,
                                               .corrected_full_score = 1701.25,
                                               .delta_full_score = 3.1,
                                               .full_detect_reason = "power_pattern",
                                               .context = Json{{"full_detect_reason", "power_pattern"}}});
  // Compared as text because JSON numbers compare by value: 4 and 4.0 would be equal, though the
  // stored file would differ.
  EXPECT_EQ(json_text(tank_state_json(fresh)["pending_full_cycle"]),
            json_text(parse_json(learnt_tank)["pending_full_cycle"]));
}

}  // namespace
}  // namespace damvex::testing
