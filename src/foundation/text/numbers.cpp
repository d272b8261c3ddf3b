/*
 * Converts between numbers and text and rounds in decimal. Strict text becomes a Decimal in
 * `scan_decimal`, which `to_double` converts directly or `round_decimal` cuts to the wanted places
 * first. `p_round` sends a double through its shortest text, so that it rounds the digits a reader
 * would see. `make_float` narrows free text to one candidate, resolves its separators, and passes
 * it through `parse_decimal`, a clamp and `p_round`. `make_integer` has its own scanner and tries
 * one number after another until one fits the range.
 */
#include "foundation/text/numbers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/text/text.hpp"

namespace damvex {

namespace {

// An exact decimal: the integer `digits` (no leading zeros, empty for zero) times ten to the
// power `exponent`.
struct Decimal {
  // "-12.50" is held as negative, digits "1250" and exponent -2; trailing zeros stay.
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
};

// Far beyond any double, small enough that the arithmetic below never overflows.
constexpr std::int64_t exponent_cap = 1'000'000'000'000'000;

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)? and nothing else.
std::optional<Decimal> scan_decimal(std::string_view s) {
  Decimal d;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    d.negative = s[i] == '-';
    ++i;
  }
  std::size_t mantissa_digits = 0;
  std::int64_t fraction_digits = 0;
  for (; i < s.size() && is_digit(s[i]); ++i, ++mantissa_digits) {
    d.digits += s[i];
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && is_digit(s[i]); ++i, ++mantissa_digits, ++fraction_digits) {
      d.digits += s[i];
    }
  }
  // Refuses ".", "+" and "e5", while "5." and ".5" pass with one digit on either side of the
  // point.
  if (mantissa_digits == 0) {
    return std::nullopt;
  }
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      negative_exponent = s[i] == '-';
      ++i;
    }
    // An "e" without digits makes the whole text invalid; "1e" is not read as 1.
    if (i == s.size() || !is_digit(s[i])) {
      return std::nullopt;
    }
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Capping at each step keeps the product within 64 bits however many exponent digits follow.
      exponent = std::min(exponent * 10 + (s[i] - '0'), exponent_cap);
    }
    if (negative_exponent) {
      exponent = -exponent;
    }
  }
  if (i != s.size()) {
    return std::nullopt;
  }
  // For a text of zeros alone the search gives npos, which `min` turns into the full length, so
  // the digits end up empty. Leading zeros must go, because `to_double` and `round_decimal` rely
  // on the digit count.
  d.digits.erase(0, std::min(d.digits.find_first_not_of('0'), d.digits.size()));
  // "1.25e3" has digits "125" and two fraction digits, so the exponent is 3 - 2 = 1, and 125 times
  // 10 is 1250.
  d.exponent = exponent - fraction_digits;
  return d;
}

double to_double(const Decimal& d) {
  // The sign is kept on zero as well, so "-0" and negative values too small for a double give
  // -0.0.
  const double zero = d.negative ? -0.0 : 0.0;
  if (d.digits.empty()) {
    return zero;
  }
  const double infinity = d.negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // The power of ten of the leading digit decides over- and underflow before the reader sees it.
  const std::int64_t leading = d.exponent + static_cast<std::int64_t>(d.digits.size()) - 1;
  // Doubles end near 1e308 and 1e-324, so 400 leaves a margin on both sides; what lies between is
  // left to `from_chars`.
  if (leading > 400) {
    return infinity;
  }
  if (leading < -400) {
    return zero;
  }
  const std::string text = (d.negative ? "-" : "") + d.digits + "e" + std::to_string(d.exponent);
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // This error does not tell overflow from underflow and leaves `value` untouched, so the leading
  // power of ten decides.
  if (ec == std::errc::result_out_of_range) {
    return leading > 0 ? infinity : zero;
  }
  return value;
}

// Half away from zero: the first dropped digit alone decides, since the decimal is exact.
double round_decimal(Decimal d, int places) {
  // The exponent of the last digit to keep: two places give -2, and -1 places give 1, the tens.
  const std::int64_t target = -static_cast<std::int64_t>(places);
  // A number that already ends at or before the wanted place needs no cut and keeps its digits.
  if (!d.digits.empty() && d.exponent < target) {
    const std::int64_t drop = target - d.exponent;
    const auto count = static_cast<std::int64_t>(d.digits.size());
    std::string kept;
    char first_dropped = '0';
    // When more digits drop than exist, the first dropped one is an implied zero: 0.004 to one
    // place gives 0. When exactly all drop, the leading digit still decides: 0.05 to one place
    // carries into an empty string and gives 0.1.
    if (drop <= count) {
      kept = d.digits.substr(0, static_cast<std::size_t>(count - drop));
      first_dropped = d.digits[static_cast<std::size_t>(count - drop)];
    }
    if (first_dropped >= '5') {
      std::size_t k = kept.size();
      // Carries through trailing nines: 9.96 to one place keeps "99", which becomes "00" and then
      // "100", read with exponent -1 as 10.0.
      while (k > 0 && kept[k - 1] == '9') {
        kept[--k] = '0';
      }
      if (k == 0) {
        kept.insert(kept.begin(), '1');
      } else {
        ++kept[k - 1];
      }
    }
    kept.erase(0, std::min(kept.find_first_not_of('0'), kept.size()));
    d.digits = std::move(kept);
    d.exponent = target;
  }
  const double result = to_double(d);
  // Text such as "1e999" arrives here as an infinity and gives 0.0.
  return std::isfinite(result) ? result : 0.0;
}

std::string shortest_scientific(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // `to_chars` writes no terminating zero, so the end pointer sets the length. The shortest form
  // needs at most 24 characters, well within the buffer.
  return std::string(buf, res.ptr);
}

}  // namespace

// Takes the shortest digits and the exponent apart from the scientific text and lays them out
// again, so the digits themselves are not computed a second time.
std::string float_text(double value) {
  if (std::isnan(value)) {
    return "nan";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  const std::string scientific = shortest_scientific(value);
  std::string_view s = scientific;
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits(s.substr(0, e));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exponent = 0;
  std::string_view exponent_text = s.substr(e + 1);
  // `from_chars` accepts a minus but no plus, so "+05" has to lose its sign first.
  if (exponent_text.front() == '+') {
    exponent_text.remove_prefix(1);
  }
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // 1.5e-03 has digits "15" and exponent -3, so two zeros follow "0." and the text is
      // "0.0015".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      // The count of digits before the point. 1.5e+03 needs 4, so "15" is filled up to "1500.0";
      // 1.25e+01 needs 2 and splits into "12.5".
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, whole);
        out += '.';
        out += digits.substr(whole);
      }
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const std::string magnitude = std::to_string(exponent < 0 ? -exponent : exponent);
  if (magnitude.size() < 2) {
    out += '0';
  }
  out += magnitude;
  return out;
}

double p_round(double value, int places) {
  if (!std::isfinite(value)) {
    return 0.0;
  }
  // The scan result is dereferenced unchecked. That holds because the value is finite here and its
  // scientific text fits the strict grammar; the texts of NaN and infinities would not.
  return round_decimal(*scan_decimal(shortest_scientific(value)), places);
}

double p_round(std::optional<double> value, int places) { return value ? p_round(*value, places) : 0.0; }

double p_round(std::string_view text, int places) {
  const std::optional<Decimal> d = scan_decimal(trim(text));
  // The strict scan knows no decimal comma, so "1,5" gives 0.0 here; `make_float` reads such text.
  return d ? round_decimal(*d, places) : 0.0;
}

// Follows the current floating-point rounding mode. Halves go to the even neighbour in the default
// mode, and changing it with `fesetround` would change results here and in `make_integer`.
double round_half_even(double value) { return std::nearbyint(value); }

// A negative count is raised to 0, since fmt throws on a negative precision.
std::string fixed_decimals(double value, int decimals) { return fmt::format("{:.{}f}", value, std::max(decimals, 0)); }

std::string group_thousands(std::int64_t value) {
  const bool negative = value < 0;
  // Through the unsigned magnitude, so that the smallest value has a magnitude too.
  std::uint64_t magnitude = negative ? 0U - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever the digits still to come are a multiple of three: in 1234567 before
    // the 2 (six left) and before the 5 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      out += ',';
    }
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string hhmm(int minute) { return fmt::format("{:02}:{:02}", minute / 60, minute % 60); }

int clamped_int(double value) {
  // NaN has to be caught first, because `clamp` would let it through to the cast. Both limits of
  // int are exact as doubles.
  if (std::isnan(value)) {
    return 0;
  }
  return static_cast<int>(std::clamp(value, static_cast<double>(std::numeric_limits<int>::min()),
                                      static_cast<double>(std::numeric_limits<int>::max())));
}

std::int64_t whole_seconds_since(double now, double since) {
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(now - since)));
}

std::optional<double> parse_decimal(std::string_view text) {
  const std::optional<Decimal> d = scan_decimal(text);
  if (!d) {
    return std::nullopt;
  }
  return to_double(*d);
}

namespace {

// A whole number within the range from one number found in the text.
std::optional<std::int64_t> within(std::string_view number, bool with_point, std::int64_t minimum,
                                   std::int64_t maximum) {
  std::int64_t whole = 0;
  if (with_point) {
    const std::optional<double> value = parse_decimal(number);
    if (!value) {
      return std::nullopt;
    }
    // Rounding precedes the range check, so with a maximum of 10 the text "10.4" is accepted as 10
    // and "10.6" is refused as 11.
    const double rounded = round_half_even(*value);
    // 2^63 is exact as a double; everything below it in magnitude converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    // Also refuses an infinity, which `parse_decimal` gives for a very long run of digits before
    // the point.
    if (!(rounded > -limit && rounded < limit)) {
      return std::nullopt;
    }
    whole = static_cast<std::int64_t>(rounded);
  } else {
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), whole);
    // A run too long for 64 bits counts as no number, so the caller goes on to the next one.
    if (ec != std::errc() || ptr != number.data() + number.size()) {
      return std::nullopt;
    }
  }
  if (whole < minimum || whole > maximum) {
    return std::nullopt;
  }
  return whole;
}

}  // namespace

std::int64_t make_integer(std::string_view text, std::int64_t minimum, std::int64_t maximum) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // A decimal with a point: [+-]? digits* "." digits+
    std::size_t j = i;
    if (text[j] == '+' || text[j] == '-') {
      ++j;
    }
    while (j < n && is_digit(text[j])) {
      ++j;
    }
    // The point counts only with a digit behind it; otherwise the digits are read as a plain run
    // below.
    if (j + 1 < n && text[j] == '.' && is_digit(text[j + 1])) {
      j += 1;
      while (j < n && is_digit(text[j])) {
        ++j;
      }
      if (auto v = within(text.substr(i, j - i), true, minimum, maximum)) {
        return *v;
      }
      // Jumps past the whole refused number. With 0 to 100, "150.7 20" gives 20, and the 7 after
      // the point is not tried by itself.
      i = j;
      continue;
    }
    // Else a run of digits, which takes no sign.
    if (is_digit(text[i])) {
      j = i;
      while (j < n && is_digit(text[j])) {
        ++j;
      }
      if (auto v = within(text.substr(i, j - i), false, minimum, maximum)) {
        return *v;
      }
      i = j;
      continue;
    }
    // A sign that starts no decimal with a point is passed over alone, so the digits after it are
    // read as a positive run.
    ++i;
  }
  return minimum;
}

namespace {

bool is_number_char(char c) { return is_digit(c) || c == '.' || c == ','; }

// The longest run of [+-]? [0-9.,]+ ([eE][+-]?[0-9]+)? that holds a digit; the first of equally
// long ones.
std::string_view longest_candidate(std::string_view s) {
  std::string_view best;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t j = i;
    // A sign joins the run only when a digit, point or comma follows directly; any other sign is
    // skipped like a letter.
    if ((s[j] == '+' || s[j] == '-') && j + 1 < n && is_number_char(s[j + 1])) {
      ++j;
    } else if (!is_number_char(s[j])) {
      ++i;
      continue;
    }
    while (j < n && is_number_char(s[j])) {
      ++j;
    }
    if (j < n && (s[j] == 'e' || s[j] == 'E')) {
      std::size_t k = j + 1;
      if (k < n && (s[k] == '+' || s[k] == '-')) {
        ++k;
      }
      // The exponent is taken only with at least one digit, so "5em" leaves the candidate at "5".
      if (k < n && is_digit(s[k])) {
        while (k < n && is_digit(s[k])) {
          ++k;
        }
        j = k;
      }
    }
    const std::string_view candidate = s.substr(i, j - i);
    // Length counts sign, separators and exponent as well, so "1,50" wins over "999". Runs of
    // punctuation alone are ignored.
    if (candidate.size() > best.size() && std::any_of(candidate.begin(), candidate.end(), is_digit)) {
      best = candidate;
    }
    i = j;
  }
  return best;
}

std::string digits_of(std::string_view s) {
  std::string out;
  std::copy_if(s.begin(), s.end(), std::back_inserter(out), is_digit);
  return out;
}

// Two or more separators of one kind and none of the other, a first group of one to three
// digits and groups of exactly three after it.
bool is_thousands_grouping(std::string_view rest) {
  for (const char sep : {'.', ','}) {
    const char other = sep == '.' ? ',' : '.';
    // With fewer than two of this separator, or any of the other kind, the text cannot be grouped
    // by it, and the other separator gets its turn.
    if (std::count(rest.begin(), rest.end(), sep) < 2 || rest.find(other) != std::string_view::npos) {
      continue;
    }
    std::size_t start = 0;
    bool first = true;
    while (true) {
      const std::size_t end = std::min(rest.find(sep, start), rest.size());
      const std::size_t len = end - start;
      // "1.234.567" has groups of 1, 3 and 3 digits and passes; "1.23.456" fails at "23".
      if (first ? (len < 1 || len > 3) : len != 3) {
        return false;
      }
      first = false;
      if (end == rest.size()) {
        return true;
      }
      start = end + 1;
    }
  }
  return false;
}

// The number text of a candidate with the separators resolved: "1.234,5" gives "1234.5".
std::string resolve_separators(std::string_view rest) {
  if (is_thousands_grouping(rest)) {
    return digits_of(rest);
  }
  // Without a thousands pattern the last separator is the decimal mark and earlier ones are
  // dropped. A single one therefore never groups: "2.500" reads as 2.5.
  const std::size_t mark = rest.find_last_of(".,");
  if (mark != std::string_view::npos && mark + 1 < rest.size() && is_digit(rest[mark + 1])) {
    std::string whole = digits_of(rest.substr(0, mark));
    return (whole.empty() ? "0" : whole) + "." + digits_of(rest.substr(mark + 1));
  }
  // Reached when no digit follows the last separator, as in "12,", or when there is none; the
  // remaining digits form a whole number.
  std::string digits = digits_of(rest);
  return digits.empty() ? "0" : digits;
}

std::optional<double> read_free_number(std::string_view text) {
  std::string compact;
  // Dropping blanks joins "1 234" into 1234, but also merges two numbers that only a blank
  // separates.
  std::copy_if(text.begin(), text.end(), std::back_inserter(compact), [](char c) { return c != ' '; });
  // The candidate and the sign and exponent cut from it are views into `compact`, which must live
  // until the text is put together below.
  std::string_view candidate = longest_candidate(compact);
  if (candidate.empty()) {
    return std::nullopt;
  }
  std::string_view sign;
  if (candidate.front() == '+' || candidate.front() == '-') {
    sign = candidate.substr(0, 1);
    candidate.remove_prefix(1);
  }
  std::string_view exponent;
  const std::size_t e = candidate.find_first_of("eE");
  if (e != std::string_view::npos) {
    exponent = candidate.substr(e);
    candidate = candidate.substr(0, e);
  }
  return parse_decimal(std::string(sign) + resolve_separators(candidate) + std::string(exponent));
}

}  // namespace

double make_float(std::string_view text, double minimum, double maximum, int decimals, double default_value) {
  const double value = read_free_number(text).value_or(default_value);
  const double low = std::min(minimum, maximum);
  const double high = std::max(minimum, maximum);
  // Clamping comes before rounding: an infinity from "1e999" becomes the upper bound, whereas
  // `p_round` would turn it into 0.0.
  return p_round(std::clamp(value, low, high), decimals);
}

double make_float(double value, double minimum, double maximum, int decimals, double default_value) {
  // NaN and infinities have texts without a digit, so they end in `default_value`.
  return make_float(float_text(value), minimum, maximum, decimals, default_value);
}

std::optional<int> strict_whole_number(std::string_view text) {
  std::string t = trim(text);
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // `from_chars` reads a minus itself, so once the plus is gone "+-5" would pass as -5 without
    // this check.
    if (!digits.empty() && digits.front() == '-') {
      return std::nullopt;
    }
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Comparing the end pointer refuses trailing text such as the ".0" of "3.0"; the error code
  // covers values outside int.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace damvex
