/*
 * Checks three climate formulas against tables of temperature and relative humidity, including
 * inputs for which no result exists. They differ in how they report such input: the water content
 * and calc_tf80 give 0.0, the dew point gives a fallback that the caller may choose.
 */
#include "controller/sensors/climate_formulas.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/text/numbers.hpp"

namespace damvex {
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(ClimateFormulas, WaterContent) {
  struct Case {
    double t;
    double rh;
    double rounded;  // to 2 decimals, as the minute pass stores it
  };
  const Case cases[] = {
      {20, 50, 8.66},
      {20, 60, 10.39},
      {0, 80, 3.88},
      {-273.15, 50, 0.0},  // division by zero: no value
      {not_a_number, 50, 0.0},
      {20, inf, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.t << " / " << c.rh);
    const double w = absolute_luftfeuchtigkeit(c.t, c.rh);
    EXPECT_TRUE(std::isfinite(w));
    // Rounding first makes the exact comparison possible; the function itself returns more
    // decimals, as the check below the table shows.
    EXPECT_EQ(p_round(w, 2), c.rounded);
  }
  EXPECT_NEAR(absolute_luftfeuchtigkeit(20, 50), 8.655, 0.001);  // unrounded
}

TEST(ClimateFormulas, DewPoint) {
  struct Case {
    double t;
    double rh;
    double expected;  // NaN: the fallback
  };
  const Case cases[] = {
      {20, 50, 9.26},
      {20, 100, 20.0},
      {20, 130, 20.0},                      // above 100 counts as 100
      {20, 0, calc_DewPoint(20, 0.1)},      // at or below 0 counts as 0.1
      {20, -5, calc_DewPoint(20, 0.1)},
      {-243.12, 50, not_a_number},
      {not_a_number, 50, not_a_number},
      {20, not_a_number, not_a_number},
      {inf, 50, not_a_number},
      {-inf, 50, not_a_number},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.t << " / " << c.rh);
    const double d = calc_DewPoint(c.t, c.rh, -99.0);
    // A NaN in the table stands for the fallback. NaN equals nothing, itself included, so -99.0 is
    // passed in as a value that can be compared.
    EXPECT_EQ(d, std::isnan(c.expected) ? -99.0 : c.expected);
  }
  // Humidity held at 0.1 still gives a finite dew point, only a very low one.
  EXPECT_LT(calc_DewPoint(20, 0.1), -40.0);
  EXPECT_TRUE(std::isnan(calc_DewPoint(not_a_number, 50)));  // the default fallback is no number
}

TEST(ClimateFormulas, Tf80) {
  struct Case {
    double t;
    double rh;
    double expected;
  };
  // 0.0 has two meanings here: it is the real result for 0 degrees at 80 % and also the answer to
  // unusable input. A caller can't tell them apart by the value.
  const Case cases[] = {
      {20, 50, 12.6},
      {20, 60, 15.4},
      {0, 80, 0.0},
      {20, 0, calc_tf80(20, 0.1)},  // at or below 0 counts as 0.1
      {20, -3, calc_tf80(20, 0.1)},
      {not_a_number, 50, 0.0},
      {20, not_a_number, 0.0},
      {inf, 50, 0.0},
      {-237.3, 50, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.t << " / " << c.rh);
    EXPECT_EQ(calc_tf80(c.t, c.rh), c.expected);
  }
  EXPECT_LT(calc_tf80(20, 0.1), -40.0);
}

}  // namespace
}  // namespace damvex
