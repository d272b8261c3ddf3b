/*
 * Pins the numbers of the minute score formula and of the small helpers that average, limit and
 * filter scores. All of them are called as plain functions on values, without files or a tracker.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "tank/score_model.hpp"
#include "tank/tank_store.hpp"

namespace damvex::testing {
namespace {

// The temperature factor is (t / 20) to the power 1.2, with t held between 8 and 32: 5 scores like
// 8, and 40 gives 32 / 20 = 1.6. With the fan only, the increment is a fortieth, 0.125.
TEST(MinuteScoreIncrement, FollowsTheModelAtItsThresholdsAndClamps) {
  struct Case {
    double t, ah, p, want;
  };
  const double compressor_at_8 = 5.0 * std::pow(8.0 / 20.0, 1.2);
  for (const Case& c : std::vector<Case>{
           {20, 10.5, 300, 5.0},
           {20, 10.5, 40, 0.125},
           {20, 10.5, 5.0, 0.125},   // exactly 5 W: on, fan only
           {20, 10.5, 80.0, 5.0},    // exactly 80 W: compressor
           {20, 10.5, 4.9, 0.0},
           {20, 5.5, 300, 0.0},
           {20, 5.0, 300, 0.0},
           {30, 10.5, 300, 5.0 * std::pow(1.5, 1.2)},
           {5, 10.5, 300, compressor_at_8},
           {8, 10.5, 300, compressor_at_8},
           {40, 10.5, 300, 5.0 * std::pow(1.6, 1.2)},
       }) {
    EXPECT_DOUBLE_EQ(calc_entfeuchtungsleistung_minute_score_increment(c.t, c.ah, c.p), c.want)
        << c.t << " " << c.ah << " " << c.p;
  }
  // Plain decimals check the result without relying on the same std::pow expression as the table.
  EXPECT_NEAR(calc_entfeuchtungsleistung_minute_score_increment(30, 10.5, 300), 8.1335, 1e-4);
  EXPECT_NEAR(compressor_at_8 / 5.0, 0.33302, 1e-5);
}

// A norm of zero cannot serve as a divisor, so the factor is taken as 1.
TEST(MinuteScoreIncrement, NonPositiveNormTemperatureMeansEfficiencyOne) {
  IncrementParams p;
  p.t_norm_c = 0.0;
  EXPECT_DOUBLE_EQ(calc_entfeuchtungsleistung_minute_score_increment(12, 10.5, 300, p), 5.0);
}

TEST(TankNumbers, MedianAndMovingAverage) {
  EXPECT_EQ(_median({}), std::nullopt);
  EXPECT_EQ(_median({3, 1, 2}), 2.0);
  EXPECT_EQ(_median({1, 3}), 2.0);
  EXPECT_EQ(_median({4}), 4.0);
  EXPECT_EQ(_ema_update(std::nullopt, 7, 0.2), 7.0);
  // 10 + 0.2 * (20 - 10) = 12. Without a previous value the new one is taken whole.
  EXPECT_DOUBLE_EQ(_ema_update(10, 20, 0.2), 12.0);
  EXPECT_EQ(clamp(-1, 0, 1), 0);
  EXPECT_EQ(clamp(2, 0, 1), 1);
  EXPECT_EQ(clamp(0.5, 0, 1), 0.5);
}

TEST(TankNumbers, SanitizedFloatListKeepsPositiveNumbersAsDecimals) {
  using Json = nlohmann::ordered_json;
  EXPECT_EQ(_sanitize_float_list(Json::parse(R"([0, -1, "x", 2.5, true, null, 2])")), (std::vector<double>{2.5, 2.0}));
  EXPECT_TRUE(_sanitize_float_list(Json::parse(R"({"a": 1})")).empty());
  Json sixty = Json::array();
  for (int i = 1; i <= 60; ++i) {
    sixty.push_back(i);
  }
  // The limit keeps the newest end of the list: 11 to 60 out of 1 to 60.
  const std::vector<double> kept = _sanitize_float_list(sixty, 50);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), 11.0);
  EXPECT_EQ(kept.back(), 60.0);
  EXPECT_TRUE(nlohmann::ordered_json(kept)[0].is_number_float());
}

}  // namespace
}  // namespace damvex::testing
