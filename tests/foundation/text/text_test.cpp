/*
 * Checks the text helpers on German and other non-ASCII input, where bytes and characters differ.
 * Lengths, cuts and padding count code points, and most helpers drop invalid UTF-8 rather than
 * fail on it. Compatibility decomposition, tested on its own below, explains several results of
 * clear_sonderzeichen. The final test reads the time from the fake clock.
 */
#include "foundation/text/text.hpp"

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace damvex {
namespace {

TEST(ClearSonderzeichen, FoldsToAscii) {
  struct Case {
    std::string in, out;
  };
  // Umlauts are spelled out, whereas é only loses its accent. The euro sign and the dash vanish
  // but their blanks stay, hence three blanks before "cafe".
  const Case cases[] = {
      {"Größe: 5 € – café", "Groesse: 5   cafe"},
      {"ÄÖÜäöüß", "AeOeUeaeoeuess"},
      {"½", "12"},
      {"ﬁ x²", "fi x2"},
      {"a\xff" "b\xc3", "ab"},  // invalid bytes dropped, a cut sequence too
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clear_sonderzeichen(c.in), c.out) << c.in;
  }
}

TEST(LogText, ControlsBecomeVisibleAndLongTextsAreCutOnACodePoint) {
  // 250 letters of two bytes each: a limit counted in bytes would cut after 100 of them, not after
  // 200.
  std::string ueber;
  for (int i = 0; i < 250; ++i) {
    ueber += "ü";
  }
  std::string cut;
  for (int i = 0; i < 200; ++i) {
    cut += "ü";
  }
  struct Case {
    std::string in, out;
  };
  // The text with the leading zero byte needs its length of 8, or it would end at once. The three
  // dots come on top of the 200 code points.
  const Case cases[] = {
      {"r1\n01.01.2026: [Main]: x", "r1\\n01.01.2026: [Main]: x"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("\0\x01\x1b[2J\x1f\x7f", 8), "\\x00\\x01\\x1B[2J\\x1F\\x7F"},
      {"Größe €", "Größe €"},
      {"a\xff\xc3", "a"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x') + "..."},
      {ueber, cut + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_text(c.in), c.out) << c.in;
  }
  EXPECT_EQ(log_text("a\nb", 1), "a...");
}

TEST(Utf8, RepairLengthCutAndPadByCodePoints) {
  // Overlong forms, surrogates, stray continuation bytes and code points above U+10FFFF.
  EXPECT_EQ(repair_utf8("a\xc0\xaf" "b\xed\xa0\x80" "c\x80" "d\xf4\x90\x80\x80" "e"), "abcde");
  EXPECT_EQ(repair_utf8("ä€😀"), "ä€😀");
  // Seven code points in twelve bytes.
  EXPECT_EQ(utf8_length("Grüße 😀"), 7U);
  EXPECT_EQ(utf8_prefix("Grüße", 3), "Grü");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(utf8_suffix("Straße", 2), "ße");
  EXPECT_EQ(utf8_suffix("ä", 2), "ä");
  EXPECT_EQ(pad_right("ü", 3), "ü  ");
  EXPECT_EQ(pad_left("7", 3, '0'), "007");
  EXPECT_EQ(pad_left("12345", 3), "12345");
  EXPECT_EQ(decode_utf8("a\xffä😀"), U"aä😀");
  EXPECT_EQ(encode_utf8(U"aä😀"), "aä😀");
  // A lone surrogate has no valid UTF-8 form, so nothing is written.
  EXPECT_EQ(encode_utf8(char32_t{0xD800}), "");
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\n a b \r\v\f"), "a b");
  EXPECT_EQ(trim("\u00a0\u3000Wert\u2028\u0085"), "Wert");
  EXPECT_EQ(trim("\x1c" "x\x1f"), "x");
  EXPECT_EQ(trim("\u200bx"), "\u200bx");  // a zero-width space is no white space
  EXPECT_EQ(trim(" \u2003 "), "");
  EXPECT_TRUE(is_white_space(U' '));
  EXPECT_FALSE(is_white_space(U'x'));
}

TEST(Case, FullMappingsAndLetterTests) {
  // Upper case can be longer than its source, as with ß and the ligature, so the conversion cannot
  // work in place.
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_upper("äöü éñ ﬁ"), "ÄÖÜ ÉÑ FI");
  EXPECT_EQ(to_upper("ŉ"), "ʼN");
  EXPECT_EQ(to_lower("ÄÖÜ ST. PETER"), "äöü st. peter");
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  EXPECT_EQ(to_upper("a\xff" "b"), "AB");
  EXPECT_TRUE(is_letter(U'ß'));
  EXPECT_TRUE(is_letter(U'中'));
  EXPECT_FALSE(is_letter(U'5'));
  EXPECT_FALSE(is_letter(U'-'));
  EXPECT_TRUE(is_upper_case(U'Ä'));
  EXPECT_FALSE(is_upper_case(U'ä'));
  EXPECT_TRUE(is_lower_case(U'ß'));
  EXPECT_FALSE(is_lower_case(U'1'));
  // The ASCII form keeps every other byte, invalid ones included.
  EXPECT_EQ(to_lower_ascii("Device 'WLAN0' ÄÖ\xff"), "device 'wlan0' ÄÖ\xff");
}

TEST(Join, SeparatorOnlyBetweenPieces) {
  // An empty piece still gets its separators, so positions stay recognisable.
  EXPECT_EQ(join({"a", "", "b"}, " | "), "a |  | b");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(quoted_text(""), "\"\"");
}

TEST(Nfkd, CompatibilityDecomposition) {
  EXPECT_EQ(nfkd("é"), "e\u0301");
  EXPECT_EQ(nfkd("½"), "1\u20442");
  EXPECT_EQ(nfkd(std::string_view("a\0b", 3)), std::string("a\0b", 3));
}

TEST(StatusLine, LabelPaddedByCodePoints) {
  // The default width is 36: five characters plus 31 blanks, or seven plus 29. "Lüfter:" has eight
  // bytes, so padding by bytes would shift the value. A label longer than the width runs straight
  // into it.
  EXPECT_EQ(formatiere_statuszeile("SSID:", "x"), "SSID:" + std::string(31, ' ') + "x");
  EXPECT_EQ(formatiere_statuszeile("Lüfter:", "5"), "Lüfter:" + std::string(29, ' ') + "5");
  EXPECT_EQ(formatiere_statuszeile("Langer Name", "v", 4), "Langer Namev");
  EXPECT_EQ(plural_s(1), "");
  EXPECT_EQ(plural_s(0), "n");
  EXPECT_EQ(plural_s(2), "n");
  EXPECT_EQ(plural_s(1.0), "");
}

class UtcNow : public testing::RootTest {};

TEST_F(UtcNow, PlatformWallClockWithoutFraction) {
  using namespace std::chrono;
  // The 999 ms show that the fraction is cut off, not rounded up to the next second.
  root.clock().set_wall(WallTime(date::sys_days(date::year{2026} / 3 / 29) + hours(1) + minutes(2) + seconds(3) +
                                 milliseconds(999)));
  EXPECT_EQ(_utc_now_iso_z(), "2026-03-29T01:02:03Z");
}

}  // namespace
}  // namespace damvex
