#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace damvex {

// The shortest text that reads back as the same double, laid out one way everywhere: decimal
// exponent -4 to 15 positional with at least one decimal ("3.0", "0.0001", "100000.0", "-0.0"),
// otherwise scientific with a signed exponent of at least two digits ("1e-05", "1e+16",
// "1.2345678901234568e+17"); "nan", "inf", "-inf". Always the C locale.
std::string float_text(double value);

// Rounds half away from zero in decimal arithmetic on the value's shortest text, so 2.675 to two
// places is 2.68 (binary rounding gives 2.67). Negative places round to tens, hundreds, ...
// (555 to -1 gives 560.0). The sign survives (-0.001 to two places gives -0.0). NaN, infinities,
// an unset value and a text that is no decimal number give 0.0. The text form reads optional
// white space, a sign, ASCII digits with an optional point and an optional exponent.
double p_round(double value, int places = 0);
double p_round(std::optional<double> value, int places = 0);
double p_round(std::string_view text, int places = 0);

// The nearest whole number, halves to the even neighbour (2.5 gives 2.0, 3.5 gives 4.0), for the
// rules that round that way. Non-finite values come back unchanged.
double round_half_even(double value);

// Fixed decimals of the exact binary value, rounded as printf does (-10.26 to one decimal is
// "-10.3", 0.125 to two is "0.12"). Widths and signs go through fmt directly: "%04.1f" is
// fmt::format("{:04.1f}", x).
std::string fixed_decimals(double value, int decimals);

// A whole number with "," between groups of three digits ("31,166,976").
std::string group_thousands(std::int64_t value);
// A number with a leading "0" below 10, as dates and times write their fields ("07", "12").
std::string two_digits(int n);
// "HH:MM" of a minute of the day; 1440 reads 24:00.
std::string hhmm(int minute);
// The whole seconds from `since` to `now`, cut toward zero; 0 when `since` lies ahead.
std::int64_t whole_seconds_since(double now, double since);

// A measured or read value as an int: clamped to the range of int first, since a cast of a value
// outside it is undefined; NaN gives 0. The fraction is cut toward zero.
int clamped_int(double value);

// The remainder that takes the sign of the divisor, for minute arithmetic: floor_mod(-5, 1440) is
// 1435, where C++ `%` gives -5. The divisor must not be 0.
template <std::signed_integral A, std::signed_integral B>
constexpr std::common_type_t<A, B> floor_mod(A a, B b) {
  using T = std::common_type_t<A, B>;
  const T r = static_cast<T>(a) % static_cast<T>(b);
  return (r != 0 && ((r < 0) != (b < 0))) ? static_cast<T>(r + b) : r;
}

// The first number of a text that, rounded to a whole number with halves to the even neighbour,
// lies within minimum..maximum (both included); otherwise, and for a text without numbers, the
// minimum (a value outside the range is never clamped). Numbers are read left to right: a
// decimal with a point and an optional sign ("-1.5", "+.5"), else a run of digits without sign
// (the text "-5" yields 5, "10-20" yields 10 and 20, "1." yields 1, "1.5e3" yields 1.5 and 3).
// A run too long for 64 bits is out of range. Only ASCII digits count as digits.
std::int64_t make_integer(std::string_view text, std::int64_t minimum, std::int64_t maximum);

// A decimal number from free text as an owner types it ("2.500,75 W", "3,5", "1.234.567"), clamped
// to minimum..maximum (bounds given the wrong way round are swapped) and rounded with `p_round` to
// `decimals` places. Blanks are dropped; the longest run of sign, digits, "." and "," with an
// optional exponent is read: two or more separators of one kind in groups of three are thousands
// groups, otherwise the last "." or "," before a digit is the decimal mark. A text without a
// number gives `default_value`, clamped and rounded the same way. Only ASCII digits count.
double make_float(std::string_view text, double minimum, double maximum, int decimals = 2,
                  double default_value = 0.0);
// A number is read through its shortest text, so 1e-05 keeps its exponent.
double make_float(double value, double minimum, double maximum, int decimals = 2, double default_value = 0.0);

// A decimal text in the C locale: optional sign, ASCII digits with an optional point, optional
// exponent, nothing else (no blanks, no "inf" or "nan"). A magnitude beyond the double range gives
// an infinity, one below it zero, as strtod does.
std::optional<double> parse_decimal(std::string_view text);
// A whole number in a field of a file: blanks around it trimmed, an optional sign, ASCII digits
// and nothing else ("3.0" and "3 Stueck" are none), within the range of int.
std::optional<int> strict_whole_number(std::string_view text);

}  // namespace damvex
