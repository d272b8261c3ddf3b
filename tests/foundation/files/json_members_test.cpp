// A document's members of the wrong type read as missing, with one line naming the document and
// the member; missing members and nulls read as missing without a word.
#include "foundation/files/json_members.hpp"

#include <gtest/gtest.h>

#include <string>

#include "foundation/text/json_writer.hpp"
#include "support/lifecycle_fixture.hpp"

namespace damvex {
namespace {

// The document holds one member for each kind a reader can meet, including the borderline numbers,
// and is const because the readers only look.
class JsonMembers : public testing::LifecycleTest {
 protected:
  // "big" is 2^64 - 1, one more than twice the largest signed 64-bit value, and "whole_decimal" is
  // a decimal without a fraction.
  const nlohmann::ordered_json document = parse_json(R"({
    "text": "Keller", "whole": 42, "big": 18446744073709551615, "decimal": 2.5, "whole_decimal": 3.0,
    "flag": true, "object": {"a": 1}, "list": [1, 2], "nothing": null})");
};

// A whole number also passes as a number, and 3.0 passes as whole 3. The value 2.5 is refused as
// whole because of its fraction, and "big" because of its size.
TEST_F(JsonMembers, EachReaderTakesItsTypeAndReadsEveryOtherAsMissing) {
  EXPECT_EQ(json_text_of(document, "text", "doc.json"), "Keller");
  EXPECT_EQ(json_number_of(document, "whole", "doc.json"), 42.0);
  EXPECT_EQ(json_number_of(document, "decimal", "doc.json"), 2.5);
  EXPECT_EQ(json_whole_of(document, "whole", "doc.json"), 42);
  EXPECT_EQ(json_whole_of(document, "whole_decimal", "doc.json"), 3);
  EXPECT_EQ(json_flag_of(document, "flag", "doc.json"), true);
  // An assertion and not an expectation, since the next line dereferences the pointer.
  ASSERT_NE(json_object_of(document, "object", "doc.json"), nullptr);
  EXPECT_EQ(*json_object_of(document, "object", "doc.json"), parse_json(R"({"a": 1})"));
  ASSERT_NE(json_array_of(document, "list", "doc.json"), nullptr);
  EXPECT_EQ(json_array_of(document, "list", "doc.json")->size(), 2u);
  // Checked before the wrong reads begin, as those add lines to the same log.
  EXPECT_EQ(verbose(), "");

  struct Case {
    const char* key;
    // The readers return optionals or pointers; lambdas without captures turn both into a plain
    // "was something read", so one table can hold them all.
    bool (*read)(const nlohmann::ordered_json&, const char*);
    const char* expected;
  };
  const Case wrong[] = {
      {"whole", [](const auto& d, const char* k) { return json_text_of(d, k, "doc.json").has_value(); }, "Text"},
      {"flag", [](const auto& d, const char* k) { return json_number_of(d, k, "doc.json").has_value(); }, "Zahl"},
      {"text", [](const auto& d, const char* k) { return json_number_of(d, k, "doc.json").has_value(); }, "Zahl"},
      {"decimal", [](const auto& d, const char* k) { return json_whole_of(d, k, "doc.json").has_value(); },
       "ganze Zahl"},
      {"big", [](const auto& d, const char* k) { return json_whole_of(d, k, "doc.json").has_value(); },
       "ganze Zahl"},
      {"whole", [](const auto& d, const char* k) { return json_flag_of(d, k, "doc.json").has_value(); }, "Ja/Nein"},
      {"list", [](const auto& d, const char* k) { return json_object_of(d, k, "doc.json") != nullptr; }, "Objekt"},
      {"object", [](const auto& d, const char* k) { return json_array_of(d, k, "doc.json") != nullptr; }, "Liste"},
  };
  for (const Case& c : wrong) {
    SCOPED_TRACE(c.key);
    EXPECT_FALSE(c.read(document, c.key));
    // The line names the expected type as well as the key. That keeps the two rows for "whole"
    // apart, once read as text and once as a flag, so each line is found exactly once.
    EXPECT_EQ(count_logged(std::string("doc.json: Element \"") + c.key + "\" hat nicht den Typ " + c.expected +
                           ", gilt als fehlend"),
              1);
  }
}

TEST_F(JsonMembers, MissingMembersNullsAndDocumentsThatAreNoObjectHaveNoMembersAndNoLine) {
  // "nothing" is present with the value null, "absent" is not in the document at all; both must
  // look the same to the caller.
  for (const char* key : {"nothing", "absent"}) {
    EXPECT_FALSE(json_text_of(document, key, "doc.json"));
    EXPECT_FALSE(json_whole_of(document, key, "doc.json"));
    EXPECT_EQ(json_object_of(document, key, "doc.json"), nullptr);
  }
  // Here the root itself is an array, a string, a number or null, so there is no member to look
  // up, and asking for one must not throw.
  for (const char* text : {"[1, 2]", "\"text\"", "7", "null"}) {
    EXPECT_FALSE(json_text_of(parse_json(text), "text", "doc.json")) << text;
  }
  EXPECT_EQ(verbose(), "");
}

}  // namespace
}  // namespace damvex
