#include "foundation/numbers.hpp"

namespace damvex {

std::string group_thousands(std::int64_t value) {
  const bool negative = value < 0;
  // Through the unsigned magnitude, so that the smallest value has a magnitude too.
  std::uint64_t magnitude = negative ? 0U - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      out += ',';
    }
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

}  // namespace damvex
