/*
 * Checks how numbers are printed, rounded, clamped and read from free text. Two kinds of rounding
 * stand side by side: p_round works on the shortest decimal text, fixed_decimals on the exact
 * binary value, so 2.675 gives 2.68 in one and "2.67" in the other. The readers differ in
 * strictness as well: parse_decimal refuses anything outside its grammar, while make_integer and
 * make_float search a text for a usable number and fall back to a value within the given range.
 */
#include "foundation/text/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace damvex {
namespace {

// Serves only as an input here: NaN is unequal even to itself, so EXPECT_EQ could never match it
// as an expected value.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Equal including the sign of zero.
void expect_same(double got, double expected, const std::string& what) {
  // The comparison alone would take -0.0 for 0.0, hence the separate look at the sign bit.
  EXPECT_EQ(got, expected) << what;
  EXPECT_EQ(std::signbit(got), std::signbit(expected)) << what;
}

TEST(FloatText, ShortestDigitsInOneLayout) {
  // Marks where the layout switches: 0.0001 and 1e15 are written out, 1e-05 and 1e16 take an
  // exponent of at least two digits. Whole numbers written out keep ".0".
  const std::pair<double, std::string> cases[] = {
      {1.9, "1.9"},
      {3.0, "3.0"},
      {0.015, "0.015"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {100000.0, "100000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {-2.5e-7, "-2.5e-07"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {nan, "nan"},
      {-inf, "-inf"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(float_text(value), text);
  }
}

TEST(PRound, HalfAwayFromZeroOnTheShortestDecimalText) {
  struct Case {
    double value;
    int places;
    double expected;
  };
  // Negative places round left of the decimal point: 555 to -1 looks at the last 5 and gives 560,
  // and 5 becomes 10. Values that are not finite give 0.0.
  const Case cases[] = {
      {2.675, 2, 2.68},   // binary rounding gives 2.67
      {1.005, 2, 1.01},
      {-0.5, 0, -1.0},
      {2.5, 0, 3.0},
      {-2.5, 0, -3.0},
      {555, -1, 560.0},
      {5, -1, 10.0},
      {1234.5678, -2, 1200.0},
      {9.995, 2, 10.0},   // the carry runs through every digit
      {-0.001, 2, -0.0},  // the sign survives
      {1e-05, 5, 1e-05},
      {0.1 + 0.2, 20, 0.1 + 0.2},
      {nan, 2, 0.0},
      {inf, 0, 0.0},
  };
  for (const auto& c : cases) {
    expect_same(p_round(c.value, c.places), c.expected, float_text(c.value) + " to " + std::to_string(c.places));
  }
}

TEST(PRound, UnsetAndTextValues) {
  // An unset value counts as 0.0 instead of passing the gap on.
  EXPECT_EQ(p_round(std::nullopt, 2), 0.0);
  EXPECT_EQ(p_round(std::optional<double>(2.675), 2), 2.68);
  struct Case {
    std::string_view text;
    int places;
    double expected;
  };
  // White space around the number is accepted, a decimal comma is not. Text too large for a
  // double, such as 1e999, gives 0.0 like unreadable text.
  const Case texts[] = {
      {"2.675", 2, 2.68}, {" -1.25\n", 1, -1.3}, {"1e3", 0, 1000.0}, {".05", 1, 0.1}, {"abc", 0, 0.0},
      {"", 0, 0.0},       {"1,5", 0, 0.0},        {"nan", 0, 0.0},    {"1e999", 0, 0.0},
  };
  for (const auto& c : texts) {
    EXPECT_EQ(p_round(c.text, c.places), c.expected) << c.text;
  }
}

TEST(Numbers, HalfEvenFixedDecimalsAndFloorMod) {
  // Ties go to the even neighbour: 2.5 falls to 2 while 3.5 rises to 4. p_round would give 3 for
  // 2.5.
  EXPECT_EQ(round_half_even(2.5), 2.0);
  EXPECT_EQ(round_half_even(3.5), 4.0);
  EXPECT_EQ(round_half_even(-2.5), -2.0);
  EXPECT_EQ(fixed_decimals(-10.26, 1), "-10.3");
  EXPECT_EQ(fixed_decimals(0.125, 2), "0.12");  // the exact binary tie goes to even, as printf does
  EXPECT_EQ(fixed_decimals(2.675, 2), "2.67");
  EXPECT_EQ(fixed_decimals(7, 0), "7");
  // The result takes the divisor's sign, unlike the % operator: -5 % 1440 is -5, here it is 1435,
  // which suits minutes of a day. For 7 and -3 the quotient is floored to -3, leaving -2.
  EXPECT_EQ(floor_mod(-5, 1440), 1435);
  EXPECT_EQ(floor_mod(1445, 1440), 5);
  EXPECT_EQ(floor_mod(-1440, 1440), 0);
  EXPECT_EQ(floor_mod(7, -3), -2);
  static_assert(floor_mod(-1, 60) == 59);
}

// UBSan reports the cast that the clamp saves; the table holds what a file or a sensor can give.
TEST(ClampedInt, ValuesBeyondIntAndNaNConvertWithoutOverflow) {
  struct Case {
    double value;
    int expected;
  };
  // The first product is about 2.9e11, far beyond int. Values inside the range are cut towards
  // zero, so -7.9 gives -7 and not -8.
  const Case cases[] = {
      {2147483647.0 * 271 / 2, std::numeric_limits<int>::max()},
      {-1e300, std::numeric_limits<int>::min()},
      {inf, std::numeric_limits<int>::max()},
      {-inf, std::numeric_limits<int>::min()},
      {nan, 0},
      {-7.9, -7},
      {192.0, 192},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamped_int(c.value), c.expected) << c.value;
  }
}

TEST(GroupThousands, CommasBetweenGroupsOfThree) {
  EXPECT_EQ(group_thousands(31166976), "31,166,976");
  EXPECT_EQ(group_thousands(750000), "750,000");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(-1234), "-1,234");
  // The smallest 64-bit value has no positive counterpart in its type, so simply negating it
  // before grouping would overflow.
  EXPECT_EQ(group_thousands(std::numeric_limits<std::int64_t>::min()), "-9,223,372,036,854,775,808");
}

TEST(MakeInteger, FirstRoundedNumberWithinTheRange) {
  struct Case {
    std::string text;
    std::int64_t minimum, maximum, expected;
  };
  // Candidates are tried from left to right and rounded half to even; if none fits, the minimum is
  // returned. "20" in 0 to 10 therefore gives 0, not 10. "-5" is read as 5, which misses -10 to -1
  // and yields -10, while "-1.5" with its decimal point keeps the sign.
  const Case cases[] = {
      {"abc 2.5 x 7", 3, 10, 7},  // 2.5 rounds to 2, outside the range
      {"", 5, 9, 5},
      {"20", 0, 10, 0},  // never clamped
      {"-5", 0, 10, 5},  // a digit run takes no sign
      {"-5", -10, -1, -10},
      {"-1.5", -5, 5, -2},
      {"3.5", 0, 10, 4},
      {"+.5", -1, 1, 0},
      {"1.", 0, 10, 1},
      {"1.5e3", 3, 5, 3},
      {"10-20", 15, 25, 20},
      {std::string(30, '9') + " 7", 3, 10, 7},  // too long for 64 bits: out of range
      {std::string(30, '0') + "7", 3, 10, 7},   // leading zeros do not make it long
      {std::string(400, '9') + ".5 4", 3, 10, 4},
      {"9223372036854775807", 0, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {"\xd9\xa5 6", 0, 10, 6},  // an Arabic-Indic five is no digit here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_integer(c.text, c.minimum, c.maximum), c.expected) << c.text;
  }
}

TEST(MakeFloat, FreeTextAsTheOwnerMeantIt) {
  struct Case {
    std::string text;
    double minimum, maximum;
    int decimals;
    double expected;
  };
  // With both marks present, the last one is the decimal mark: "2.500,75" is 2500.75. A mark
  // repeated between groups of three separates thousands. The result is rounded to the given
  // decimals, so "3,456" with one decimal gives 3.5.
  const Case cases[] = {
      {"2.500,75 W", 0, 5000, 2, 2500.75},
      {"abc", 10, 20, 2, 10.0},  // the default 0.0, clamped
      {"3,456", 0, 10, 1, 3.5},
      {"3,5", 0, 10, 2, 3.5},
      {"1.234.567", 0, 1e7, 2, 1234567.0},
      {"1,234,567", 0, 1e7, 2, 1234567.0},
      {"1,234", 0, 10, 3, 1.234},  // one separator is a decimal mark
      {"1,234.5", 0, 1e4, 2, 1234.5},
      {"1.234,5", 0, 1e4, 2, 1234.5},
      {"1.234.56", 0, 1e4, 2, 1234.56},  // no groups of three: the last mark decides
      {"+,5", 0, 10, 2, 0.5},
      {"- 3,5 °C", -10, 10, 2, -3.5},  // blanks go first
      {"1,5e3", 0, 5000, 2, 1500.0},
      {"5.", 0, 10, 2, 5.0},
      {"15", 20, 10, 2, 15.0},  // bounds swapped
      {"50", 20, 10, 2, 20.0},
      {"Stufe 3 oder 21.456 W", 0, 100, 2, 21.46},  // the longest candidate
      {"1e999", 0, 100, 2, 100.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_float(c.text, c.minimum, c.maximum, c.decimals), c.expected) << c.text;
  }
  // Unreadable text yields the given default, and that is rounded like any other value.
  EXPECT_EQ(make_float("x", 0, 10, 2, 7.777), 7.78);
  EXPECT_EQ(make_float(1e-05, 0, 1, 6), 1e-05);  // read through "1e-05", not "0.00001"
  EXPECT_EQ(make_float(-2.675, -10, 10), -2.68);
  EXPECT_EQ(make_float(nan, 1, 2), 1.0);
}

TEST(ParseDecimal, CLocaleGrammarOnly) {
  // Too large a number gives infinity and too small a one 0.0; neither counts as a parse failure,
  // so callers needing a finite value must check for it.
  EXPECT_EQ(parse_decimal("-12.5e1"), -125.0);
  EXPECT_EQ(parse_decimal("+.5"), 0.5);
  EXPECT_EQ(parse_decimal("1e400"), inf);
  EXPECT_EQ(parse_decimal("1e-400"), 0.0);
  // Nothing is trimmed or completed: a leading blank, a decimal comma or an exponent without
  // digits makes the whole text invalid.
  for (std::string_view bad : {"", ".", "1e", " 1", "1,5", "inf", "nan", "0x10", "1e+"}) {
    EXPECT_FALSE(parse_decimal(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace damvex
