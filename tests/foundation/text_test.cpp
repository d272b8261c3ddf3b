/*
 * Covers folding German text to ASCII and putting commas between groups of three digits, each
 * through a short table or list of exact results.
 */
#include "foundation/text.hpp"

#include <gtest/gtest.h>

#include "foundation/numbers.hpp"

namespace damvex {
namespace {

TEST(ClearSonderzeichen, FoldsToAscii) {
  struct Case {
    std::string in, out;
  };
  // Characters without an ASCII form disappear, yet the blanks around them remain.
  const Case cases[] = {
      {"Größe: 5 € – café", "Groesse: 5   cafe"},
      {"ÄÖÜäöüß", "AeOeUeaeoeuess"},
      {"½", "12"},
      {"a\xff" "b", "ab"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clear_sonderzeichen(c.in), c.out) << c.in;
  }
}

TEST(GroupThousands, CommasBetweenGroupsOfThree) {
  EXPECT_EQ(group_thousands(31166976), "31,166,976");
  EXPECT_EQ(group_thousands(750000), "750,000");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(-1234), "-1,234");
}

}  // namespace
}  // namespace damvex
