/*
 * Covers how a mail becomes text: header values are cleaned, encoded and folded, addresses are
 * formatted and read back out of a message, line ends are made CRLF, and `compose_mail` joins
 * headers, HTML and images into one MIME message. The results are mostly checked by a round trip,
 * decoding or parsing the output and comparing it with the input. That leaves the encoder free in
 * where it breaks lines, as long as the length limits hold.
 */
#include "foundation/mail/mail_message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/mime_reader.hpp"
#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

TEST(MailHeaderTest, HeaderValues) {
  struct Case {
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"Systemfehler - Heartbeat Timeout", "Systemfehler - Heartbeat Timeout"},
      // Already an encoded word: taken as it is.
      {"=?iso-8859-1?Q?Me=DFfehler?=", "=?iso-8859-1?Q?Me=DFfehler?="},
      {"=?iso-8859-1?Q?Kontakt_zu_Ger=E4t?= =?utf-8?b?w6Q=?=", "=?iso-8859-1?Q?Kontakt_zu_Ger=E4t?= =?utf-8?b?w6Q=?="},
      // Line ends are dropped, so a value cannot start a header of its own.
      {"Alarm\r\nBcc: fremder@example.test", "AlarmBcc: fremder@example.test"},
      {"Feuchte\n", "Feuchte"},
      {"Messfehler K\xC3\xBC"
       "che",
       "=?utf-8?b?TWVzc2ZlaGxlciBLw7xjaGU=?="},
      // Text after an encoded word makes the value plain text again.
      {"=?utf-8?b?w6Q=?= und mehr \xC3\xA4", "=?utf-8?b?PT91dGYtOD9iP3c2UT0/PSB1bmQgbWVociDDpA==?="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_header_value("Subject", c.value), c.expected) << c.value;
  }
}

TEST(MailHeaderTest, LongValuesFoldAndDecodeToTheSameText) {
  std::string umlauts;
  // Each round adds five bytes, so 200 bytes in all. In base64 that is 268 characters, far more
  // than one encoded word may hold, which forces a split.
  for (int i = 0; i < 40; ++i) {
    umlauts += "\xC3\xA4\xE2\x82\xAC";  // ä€: never split across encoded words
  }
  const std::string encoded = encode_header_value("Subject", umlauts);
  EXPECT_EQ(decode_encoded_words(encoded), umlauts);
  std::istringstream words_of(encoded);
  // Reading by whitespace also steps over the folds, so each turn sees one encoded word. RFC 2047
  // allows such a word at most 75 characters.
  for (std::string word; words_of >> word;) {
    EXPECT_LE(word.size(), 75u);
  }

  std::string words;
  for (int i = 0; i < 30; ++i) {
    words += "Wort" + std::to_string(i) + " ";
  }
  const std::string folded = encode_header_value("Subject", words);
  EXPECT_THAT(folded, HasSubstr("\n "));
  // Folding plain text may only put a line end before a blank that is already there. Taking out
  // the line ends alone must therefore restore the value, including its trailing blank.
  std::string unfolded = folded;
  unfolded.erase(std::remove(unfolded.begin(), unfolded.end(), '\n'), unfolded.end());
  EXPECT_EQ(unfolded, words);
}

TEST(MailHeaderTest, Addresses) {
  EXPECT_EQ(format_address("Quarnivo", "a@example.test"), "Quarnivo <a@example.test>");
  // A comma separates addresses in a header, so a name holding one must be quoted. Inside the
  // quotes, a quote or backslash gets a backslash before it.
  EXPECT_EQ(format_address("Keller, Nord", "a@example.test"), "\"Keller, Nord\" <a@example.test>");
  EXPECT_EQ(format_address("Sa\"al\\1", "a@example.test"), "\"Sa\\\"al\\\\1\" <a@example.test>");
  EXPECT_EQ(format_address("K\xC3\xBC"
                           "che",
                           "a@example.test"),
            "=?utf-8?b?S8O8Y2hl?= <a@example.test>");
  EXPECT_EQ(format_address("", "a@example.test"), "a@example.test");

  // Each part sets a trap: the subject contains "To:", the field name is in capitals, a quoted
  // name holds a comma, the list goes on in a folded line, and the body has a line that looks like
  // a header. Only the three real recipients may come out.
  const std::string message =
      "From: x <f@example.test>\nSubject: To: no@example.test\nTO: \"Nord, Keller\" <a@example.test>,\n"
      " b@example.test, <c@example.test>\nCc: d@example.test\n\nTo: body@example.test\n";
  EXPECT_THAT(message_header_addresses(message, "To"),
              ElementsAre("a@example.test", "b@example.test", "c@example.test"));
  EXPECT_THAT(message_header_addresses("Subject: x\r\n\r\nTo: body@example.test\r\n", "To"), IsEmpty());
  // A planted queue file: a bare CR inside an address must never reach the envelope.
  EXPECT_THAT(message_header_addresses("To: <a@example.test>, b@example.test\rRCPT TO:c@example.test\r\n\r\n", "To"),
              ElementsAre("a@example.test"));
}

TEST(MailHeaderTest, WireLineEnds) {
  // A lone LF and a lone CR both become CRLF, while an existing CRLF is not doubled.
  EXPECT_EQ(to_crlf("a\nb\r\nc\rd\n"), "a\r\nb\r\nc\r\nd\r\n");
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("abc"), "YWJj");
}

class ComposeMailTest : public RootTest {};

TEST_F(ComposeMailTest, MessageHoldsHeadersHtmlAndImagesInOrder) {
  root.clock().set_local("2026-12-15 10:05:09");
  MailDraft draft;
  draft.from_name =
      "Entfeuchter K\xC3\xBC"
      "che";
  draft.from_address = "geraet@example.test";
  draft.to = "owner@example.test";
  draft.high_priority = true;
  draft.subject = "Feuchtealarm\r\nBcc: x@example.test";
  draft.html = "<b>Alarm</b> " + std::string(2000, 'x') + "\n";
  // The length is given because the bytes contain a NUL, at which a string built from the bare
  // literal would end.
  draft.images = {{"damvex.png", std::string("\x89PNG\r\n\x1a\n\0\1", 10)}, {"leistung.png", "PNG2"}};
  const std::string text = compose_mail(draft);

  for (std::size_t pos = 0, end; pos < text.size(); pos = end + 1) {
    end = text.find('\n', pos);
    // This must stop the test at once: with `npos` as `end`, the step `end + 1` wraps to 0 and the
    // loop would start over without end.
    ASSERT_NE(end, std::string::npos);
    // RFC 5322 limits a line to 998 characters without its line end. The 2000 x in the HTML exceed
    // that, so they pass only if the body is encoded or wrapped.
    EXPECT_LE(end - pos, 998u);
  }
  const MimeMessage m = parse_mime(text);
  EXPECT_EQ(decode_encoded_words(m.header("From")),
            "Entfeuchter K\xC3\xBC"
            "che <geraet@example.test>");
  EXPECT_EQ(m.header("To"), "owner@example.test");
  EXPECT_EQ(m.header("X-Priority"), "2");
  EXPECT_EQ(m.header("Subject"), "FeuchtealarmBcc: x@example.test");
  EXPECT_EQ(m.count("Bcc"), 0);
  EXPECT_EQ(m.header("Date"), "Tue, 15 Dec 2026 10:05:09 +0100");
  EXPECT_THAT(m.header("Message-ID"), MatchesRegex("<[0-9a-f.]+@example\\.test>"));
  ASSERT_EQ(m.parts.size(), 3u);
  EXPECT_THAT(m.parts[0].header("Content-Type"), HasSubstr("text/html"));
  EXPECT_EQ(m.parts[0].content, draft.html);
  EXPECT_EQ(m.parts[1].header("Content-Type"), "image/png; name=\"damvex.png\"");
  EXPECT_EQ(m.parts[1].content, draft.images[0].png);
  EXPECT_EQ(m.parts[2].header("Content-Type"), "image/png; name=\"leistung.png\"");

  draft.high_priority = false;
  EXPECT_EQ(parse_mime(compose_mail(draft)).count("X-Priority"), 0);
  // The test does not move the clock between the two calls, so the time alone cannot be what makes
  // the Message-ID unique.
  EXPECT_NE(parse_mime(compose_mail(draft)).header("Message-ID"), m.header("Message-ID"));
}

}  // namespace
}  // namespace damvex::testing
