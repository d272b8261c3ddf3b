/*
 * Runs the functions that clean setting values over tables of inputs and expected results. They
 * repair what they can and otherwise return a default or an empty text. For mail addresses and
 * URLs the cleaned value is also cleaned again and must not change, because stored values are read
 * repeatedly. A last test feeds random bytes to the sanitizers and checks the shape of what comes
 * back.
 */
#include "foundation/settings/setting_sanitizers.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/temp_root.hpp"

namespace damvex {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(CheckString, EscapesDropsAndCuts) {
  // Control characters with a short escape become two visible characters, other control characters
  // vanish, and double quotes turn into single ones. The result is cut to 64 characters. Some
  // literals are split in two because a hex escape would otherwise swallow a following letter such
  // as c as another digit.
  const Case cases[] = {
      {"a\tb", "a\\tb"},
      {"\a\b\n\v\f\r", "\\a\\b\\n\\v\\f\\r"},
      {"a,b", "ab"},
      {"say \"hi\"", "say 'hi'"},
      {"a~b\x7f" "c€d", "abcd"},
      {"§£«»äßÄÖÜöü", "§£«»äßÄÖÜöü"},
      {" !}{|", " !}{|"},
      {"\x01\x1b" "x", "x"},
      {std::string(100, 'a'), std::string(64, 'a')},
      // Only the first 128 characters are looked at, so a long run of dropped ones hides the rest.
      {std::string(128, ',') + "tail", ""},
      // The cut counts an escape as two characters and may split it.
      {std::string(63, 'a') + "\t", std::string(63, 'a') + "\\"},
      {"a\xff\xfe" "b", "ab"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(check_string(input), expected) << input;
  }
}

TEST(CheckHostOrIp, AddressesAndNames) {
  // Ports, brackets and zone names are removed, and IPv6 addresses come back in their short form.
  // An empty label in the input makes the name invalid, as in "mail..server.lan", but a label that
  // becomes empty by dropping characters is left out: "a.!!.b" gives "a.b". A label may have 63
  // characters; with 64 the result is empty.
  const Case cases[] = {
      {" Mail.Server.LAN:587 ", "mail.server.lan"},
      {"[fe80::1%eth0]:22", "fe80::1"},
      {"fe80:0:0:0:0:0:0:1", "fe80::1"},
      {"FE80::ABCD", "fe80::abcd"},
      {"::ffff:192.168.0.1", "::ffff:192.168.0.1"},
      {"[::ffff:c0a8:1]", "::ffff:192.168.0.1"},
      {"mail..server.lan", ""},
      {".server.lan", ""},
      {"192.168.0.1.", "192.168.0.1"},
      {"192.168.0.1:25", "192.168.0.1"},
      // A leading zero makes it a name, which keeps its digits.
      {"192.168.001.1", "192.168.001.1"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"BÜCHER.Example.", "xn--bcher-kva.example"},
      {"straße.de", "strasse.de"},
      {"a--b.lan", "a-b.lan"},
      {"-a-.b_c!.lan", "a.bc.lan"},
      {"mail server.lan", "mailserver.lan"},
      {"a.!!.b", "a.b"},
      {"host。example", "host.example"},
      {std::string(64, 'a') + ".lan", ""},
      {std::string(63, 'a') + ".lan", std::string(63, 'a') + ".lan"},
      {":25", ""},
      {"[]:25", ""},
      {"   ", ""},
      {"", ""},
      {"...", ""},
      {"!!!", ""},
      // Code points that IDNA 2003 does not know fail the conversion.
      {"\xf0\x9f\x98\x80.lan", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(check_host_or_ip(input), expected) << input;
  }
}

TEST(CheckHostOrIp, Options) {
  EXPECT_EQ(check_host_or_ip("my_host.lan"), "myhost.lan");
  EXPECT_EQ(check_host_or_ip("my_host.lan", {.allow_underscore = true}), "my_host.lan");
  EXPECT_EQ(check_host_or_ip("host.lan."), "host.lan");
  EXPECT_EQ(check_host_or_ip("host.lan.", {.keep_trailing_dot = true}), "host.lan.");
  // The option keeps a final dot that is there but does not add one.
  EXPECT_EQ(check_host_or_ip("host.lan", {.keep_trailing_dot = true}), "host.lan");
  // A name longer than the limit loses its leftmost labels until it fits.
  EXPECT_EQ(check_host_or_ip("aaaa.bbb.cc", {.max_fqdn_len = 6}), "bbb.cc");
  // The full name has 11 characters and "bbb.cc" has 6, so limits of 6 and 7 give the same result.
  // With a limit of 1 even "cc" is too long and nothing remains.
  EXPECT_EQ(check_host_or_ip("aaaa.bbb.cc", {.max_fqdn_len = 7}), "bbb.cc");
  EXPECT_EQ(check_host_or_ip("aaaa.bbb.cc", {.max_fqdn_len = 1}), "");
  std::string long_name;
  // Five labels of 60 characters with their dots and "lan" make 308 characters. Dropping the first
  // label and its dot removes 61, and the remaining 247 fit the default limit.
  for (int i = 0; i < 5; ++i) {
    long_name += std::string(60, static_cast<char>('a' + i)) + ".";
  }
  long_name += "lan";
  EXPECT_EQ(check_host_or_ip(long_name), long_name.substr(61));
}

TEST(CheckIp, FirstQuadOrDigitRuns) {
  // A valid first quad is taken and loses its leading zeros. Otherwise the last four runs of
  // digits are used, each held to 255 at most: "a1b2c3d4e5" gives 2.3.4.5. Fewer than four runs
  // are filled up with zeros at the end, and a text without digits gives the fallback.
  const Case cases[] = {
      {"192.168.0.20", "192.168.0.20"},
      {" ip: 010.001.000.009 ", "10.1.0.9"},
      {"10.0.0", "10.0.0.0"},
      {"300.1.1.1", "255.1.1.1"},
      {"abc", "127.0.0.1"},
      {"", "127.0.0.1"},
      {"  ", "127.0.0.1"},
      // Only the first quad counts: when it is out of range the digit runs decide.
      {"300.1.1.1 and 10.0.0.1 x 7", "0.0.1.7"},
      {"1.2.3.4 5.6.7.8", "1.2.3.4"},
      {"1234.1.1.1", "255.1.1.1"},
      {"1.2.3.4567", "1.2.3.255"},
      {"a1b2c3d4e5", "2.3.4.5"},
      {std::string(40, '9') + ".1.1.1", "255.1.1.1"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(check_ip(input), expected) << input;
  }
  // The second argument replaces the default fallback and is returned as given.
  EXPECT_EQ(check_ip("none", "0.0.0.0"), "0.0.0.0");
}

TEST(CheckSmtpaddress, LocalPartDomainAndTld) {
  // The text is split at the first "@" and later ones are dropped, so "a@b@c" has the domain "bc".
  // Without an "@" the whole text is taken as the domain. The local part keeps its case while the
  // domain is lowered. Missing parts get their defaults, as does an ending with a digit: ".d3"
  // becomes ".xy".
  const Case cases[] = {
      {"max@example.com", "max@example.com"},
      {"a@b@c", "a@bc.xy"},
      {"Max <max@Example.COM>", "Maxmax@example.com"},
      {"", "name@domain.xy"},
      {"example", "name@example.xy"},
      {"mail.example.org", "name@mail.example.org"},
      {"..a..b..@x..y", "a.b@x.xy"},
      {"...@host.de", "name@host.de"},
      {"a@-sub-.host-.d3", "a@sub.host.xy"},
      {"a@-.de", "a@domain.de"},
      {"a@my_host.de", "a@myhost.de"},
      {"tab\there@x.de", "tabthere@x.de"},
      {"müller@x.de", "mller@x.de"},
      {"\xc2\xa0" "a@x.de", "xa@x.de"},
      {std::string(70, 'a') + "@x.de", std::string(64, 'a') + "@x.de"},
      // The cut at 64 characters must leave what the next read keeps: no final dot, a letter.
      {std::string(63, 'a') + ".b@x.de", std::string(63, 'a') + "@x.de"},
      {std::string(64, '|') + "a@x.de", "name@x.de"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(check_smtpaddress(input), expected) << input;
    // Cleaning a second time must change nothing, or a stored address would differ after the next
    // read.
    EXPECT_EQ(check_smtpaddress(check_smtpaddress(input)), check_smtpaddress(input)) << input;
  }
  // The three extra arguments replace the defaults for local part, domain and ending.
  EXPECT_EQ(check_smtpaddress("", "local", "host", "lan"), "local@host.lan");
}

TEST(CheckTimestamp, ClampedToTheReadersLimits) {
  // The fields are days, hours and minutes, and too large a field carries over: "1:30" is 1 day
  // and 30 hours, hence "02:06:00", and 90 minutes become "00:01:30". A fourth field is ignored.
  // An empty text counts as zero and is raised to the lower limit, and 40 digits end at the upper
  // limit without overflowing.
  const Case cases[] = {
      {"", "00:00:05"},
      {"1000:00:00", "999:23:59"},
      {"0:0:90", "00:01:30"},
      {"1:30", "02:06:00"},
      {"01:00:00", "01:00:00"},
      {"2 Tage: 3h :4m", "02:03:04"},
      {"::7", "00:00:07"},
      {"1:2:3:4", "01:02:03"},
      {std::string(40, '9'), "999:23:59"},
      {"0:0:" + std::string(40, '9'), "999:23:59"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(check_timestamp(input, "00:00:05", "999:23:59"), expected) << input;
  }
}

TEST(CheckCountrycode, LastTwoUpperCase) {
  // Upper-casing comes before the cut, so "ß" grows to "SS" and fills both places. Shorter texts
  // are padded with spaces on the left, which gives an empty input two spaces.
  const Case cases[] = {
      {"de", "DE"}, {"Deutschland", "ND"}, {"ß", "SS"}, {"", "  "}, {"a", " A"}, {"ö", " Ö"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(check_countrycode(input), expected) << input;
  }
}

TEST(CheckPlz, FiveDigits) {
  // The digits are joined across other characters and the last five are kept, with zeros in front
  // if there are fewer. The lowest result is 1, so "0" and a text without digits give "00001". A
  // decimal number is rounded instead of joined: "1.5" gives 2 and not 15.
  const Case cases[] = {
      {"D-1234", "01234"},     {"Kiel", "00001"},         {"123456", "23456"}, {"10115 Berlin", "10115"},
      {"12-34-56", "23456"},   {"12345 und 678901", "78901"}, {"", "00001"},  {"0", "00001"},
      {"1.5", "00002"},        {std::string(40, '7'), "77777"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(check_plz(input), expected) << input;
  }
}

TEST(CheckCity, CleanedAndCapitalised) {
  // A tab first becomes a backslash and a t, and since the letter after a non-letter is
  // capitalised it ends as "\T". White space is still collapsed after the decoding, so two
  // non-breaking spaces leave a single one.
  const Case cases[] = {
      {"bad-oldesloe", "Bad-Oldesloe"},
      {"ST. PETER", "St. Peter"},
      {"&ouml;hringen", "Öhringen"},
      // References are decoded after the cleaning, so they bring back what it removes.
      {"Kiel&#44; Nord", "Kiel, Nord"},
      {"&lt;b&gt;", "<B>"},
      {"  frankfurt   am\tmain ", "Frankfurt Am\\Tmain"},
      {"a&nbsp;&nbsp;b", "A B"},
      {"&#x10D;esk&#xFD; krumlov", "Český Krumlov"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(check_city(input), expected) << input;
  }
}

TEST(CheckUrl, PlainHttpRootUrls) {
  const Case cases[] = {
      {"192.168.0.20", "http://192.168.0.20/"},
      {"http://192.168.000.020/", "http://192.168.0.20/"},
      {"127.0.0.1", ""},
      {"http://127.0.0.1/", ""},
      {"host.1", ""},
      {"http://geraet1.lan/", "http://geraet1.lan/"},
      {"geraet1.lan", "http://geraet1.lan/"},
      {"https://host/", "http://httpshost/"},
      {"http://host:8080/path", "http://host8080path/"},
      {"Gerät_1 .lan", "http://Gerät1.lan/"},
      {"", ""},
      {"http://", ""},
      {"...", ""},
      // The dropped characters leave a label of digits, which the next read would refuse.
      {":2:12:32", ""},
      {"\xb0\xb0" "2", ""},
      // ... or dots alone, which the next read takes for a broken address.
      {"/|\xea..\xea.", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(check_url(input), expected) << input;
    // The special cases at the end of the table exist for this check: ":2:12:32" would become
    // "21232", which a second pass would refuse, so the first pass has to refuse it already.
    EXPECT_EQ(check_url(check_url(input)), check_url(input)) << input;
  }
}

TEST(CheckHostname, FirstLabelOfTheRootUrl) {
  // The text up to the first colon falls away and later colons are dropped, so "a:b:c.d" leaves
  // "bc" as the first label. Umlauts are spelled out in ASCII, ü as "ue" and ß as "ss". An empty
  // first label gives the fallback name, and an IP address gives just its first number.
  const Case cases[] = {
      {"http://geraet1.lan/", "geraet1"},
      {"", "quarnivo"},
      {"http://192.168.0.20/", "192"},
      {"http://Küche-Süd.lan/", "kueche-sued"},
      {"http://Straße/", "strasse"},
      {"http://.lan/", "quarnivo"},
      {"a:b:c.d", "bc"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(check_hostname(input), expected) << input;
  }
}

TEST(CheckBoolean, AnyYesLetter) {
  // One matching letter anywhere in the text is enough, whatever its case, which is why
  // "deaktiviert" also counts as yes.
  for (const char* yes : {"ja", "yes", "true", "1", "aktiv", "deaktiviert", "J", "TRUE"}) {
    EXPECT_EQ(check_boolean(yes), "ja") << yes;
  }
  for (const char* no : {"nein", "no", "0", "false", "", "off"}) {
    EXPECT_EQ(check_boolean(no), "nein") << no;
  }
}

using GetCurrentHostname = testing::RootTest;

TEST_F(GetCurrentHostname, FileOrFallback) {
  // A missing file, an empty one and one with just white space lead to the same fallback, which
  // the caller can replace.
  EXPECT_EQ(get_current_hostname(), "quarnivo");
  root.write("/etc/hostname", "");
  EXPECT_EQ(get_current_hostname(), "quarnivo");
  root.write("/etc/hostname", " \n");
  EXPECT_EQ(get_current_hostname("other"), "other");
  root.write("/etc/hostname", "geraet1\n");
  EXPECT_EQ(get_current_hostname(), "geraet1");
}

// Whatever bytes a hand-edited file holds, no sanitizer throws or crashes, and the shapes hold.
TEST(Sanitizers, SurviveRandomBytes) {
  // The fixed seed produces the same sequence on each run, so a failing input can be reproduced.
  std::mt19937 random(12345);
  const std::vector<std::string> pieces = {"a", "Z", "0", "9", ".", ":", "-", "_", "@", "[", "]", "%", "/", ",",
                                           "\"", "~", " ", "\t", "\x7f", "ü", "ß", "。", "&amp;", "&#", "xn--"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 80);
    for (int i = 0; i < length; ++i) {
      // About half the steps add a piece with a meaning to some sanitizer, such as a bracket or
      // the start of a character reference. The others add a raw byte, which often makes the text
      // invalid UTF-8.
      if (random() % 2) {
        text += pieces[random() % pieces.size()];
      } else {
        text += static_cast<char>(random() % 256);
      }
    }
    // The cut is at 64 characters and not bytes. Kept characters outside ASCII, such as umlauts,
    // take two bytes in UTF-8, hence the bound of 128.
    EXPECT_LE(check_string(text).size(), 64u * 2);
    // Calls without an expectation pass as long as they return, since an empty result is allowed
    // for them.
    check_host_or_ip(text);
    check_host_or_ip(text, {.allow_underscore = true, .keep_trailing_dot = true, .max_fqdn_len = 10});
    EXPECT_NE(check_ip(text), "");
    EXPECT_NE(check_smtpaddress(text).find('@'), std::string::npos);
    // Two digits per field and two colons make 8 characters; a day count of three digits makes 9.
    EXPECT_GE(check_timestamp(text, "00:00:05", "999:23:59").size(), 8u);
    EXPECT_EQ(check_countrycode(text).empty(), false);
    EXPECT_EQ(check_plz(text).size(), 5u);
    check_city(text);
    check_url(text);
    EXPECT_FALSE(check_hostname(text).empty());
    check_boolean(text);
  }
}

}  // namespace
}  // namespace damvex
