/*
 * Pins down the exact text that json_text writes for each layout option and what parse_json
 * accepts, repairs or refuses. Most expectations compare whole strings, because key order,
 * separators, number form and line ends all belong to the format. Several tests send text through
 * parse_json and back through json_text to show that nothing shifts on the way. The last test
 * writes through _atomic_write_json into a temporary root and compares the file with the same
 * writer's output.
 */
#include "foundation/text/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "foundation/files/atomic_write.hpp"
#include "platform/platform.hpp"
#include "support/temp_root.hpp"

namespace damvex {
namespace {

using nlohmann::ordered_json;

// Keys deliberately out of alphabetical order.
ordered_json sample() {
  // Covers strings, a mixed array, both empty containers, a boolean and null, so one document
  // exercises every branch of a layout. The array holds 1 beside 3.0 to show that whole floats
  // keep their ".0".
  ordered_json doc;
  doc["zeit"] = "12:00";
  doc["Beschreibung"] = "Größe";
  doc["werte"] = {1, 2.5, 3.0};
  doc["leer"] = ordered_json::object();
  doc["liste"] = ordered_json::array();
  doc["an"] = true;
  doc["nichts"] = nullptr;
  return doc;
}

TEST(JsonWriter, Layouts) {
  EXPECT_EQ(json_text(sample()),  // indent 4, raw UTF-8, no final line end
            "{\n"
            "    \"zeit\": \"12:00\",\n"
            "    \"Beschreibung\": \"Größe\",\n"
            "    \"werte\": [\n"
            "        1,\n"
            "        2.5,\n"
            "        3.0\n"
            "    ],\n"
            "    \"leer\": {},\n"
            "    \"liste\": [],\n"
            "    \"an\": true,\n"
            "    \"nichts\": null\n"
            "}");
  // Without an indent everything stands on one line with bare separators. Sorting goes by
  // character code, so the capital B comes before "an".
  EXPECT_EQ(json_text(sample(), {.indent = std::nullopt, .sort_keys = true, .newline = true}),
            "{\"Beschreibung\":\"Größe\",\"an\":true,\"leer\":{},\"liste\":[],\"nichts\":null,\"werte\":[1,2.5,3.0],"
            "\"zeit\":\"12:00\"}\n");
  // The item separator is written in full before each line break, so ", " leaves a blank at the
  // line's end.
  EXPECT_EQ(json_text(sample(), {.indent = 2, .separators = JsonSeparators{", ", " = "}}),
            "{\n  \"zeit\" = \"12:00\", \n  \"Beschreibung\" = \"Größe\", \n  \"werte\" = [\n    1, \n    2.5, \n    3.0\n  ], "
            "\n  \"leer\" = {}, \n  \"liste\" = [], \n  \"an\" = true, \n  \"nichts\" = null\n}");
  // Indent 0 still breaks lines, only without leading blanks; the one-line form needs nullopt.
  EXPECT_EQ(json_text(sample(), {.indent = 0}),
            "{\n\"zeit\": \"12:00\",\n\"Beschreibung\": \"Größe\",\n\"werte\": [\n1,\n2.5,\n3.0\n],\n\"leer\": {},\n"
            "\"liste\": [],\n\"an\": true,\n\"nichts\": null\n}");
}

TEST(JsonWriter, NestedEmptyContainersAndSortedInnerKeys) {
  const ordered_json doc = parse_json(R"({"b":[[],{},[{}]],"a":{"y":{},"x":[]}})");
  // Sorting reaches inner objects but leaves array elements in place. Empty containers stay closed
  // on one line at every depth, while [{}] is not empty and is broken up.
  EXPECT_EQ(json_text(doc, {.indent = 2, .sort_keys = true}),
            "{\n  \"a\": {\n    \"x\": [],\n    \"y\": {}\n  },\n  \"b\": [\n    [],\n    {},\n    [\n      {}\n    ]\n  ]\n}");
  EXPECT_EQ(json_text(ordered_json::object()), "{}");
  EXPECT_EQ(json_text(ordered_json::array(), {.indent = std::nullopt}), "[]");
}

TEST(JsonWriter, StringEscapes) {
  const ordered_json doc = {{"s", "\"\\/\b\f\n\r\t\x01\x1f\x7f"}};
  EXPECT_EQ(json_text(doc, {.indent = std::nullopt}), R"({"s":"\"\\/\b\f\n\r\t\u0001\u001f)" "\x7f\"}");
  const ordered_json text = {{"Größe", "ä😀€"}};
  // Escaping covers keys too. A code point above U+FFFF takes a surrogate pair: U+1F600 less
  // 0x10000 is 0xF600, giving d83d and de00.
  EXPECT_EQ(json_text(text, {.indent = std::nullopt, .ensure_ascii = true}),
            R"({"Gr\u00f6\u00dfe":"\u00e4\ud83d\ude00\u20ac"})");
  EXPECT_EQ(json_text(ordered_json("\x7f"), {.ensure_ascii = true}), R"("\u007f")");
  // Invalid UTF-8 is repaired, where nlohmann's own dump throws.
  EXPECT_EQ(json_text(ordered_json("a\xff" "b\xc3"), {.indent = std::nullopt}), "\"ab\"");
}

TEST(JsonWriter, NumbersKeepTheirKind) {
  const ordered_json doc = parse_json(R"({"i": 3, "f": 3.0, "e": 1e-05, "big": 1e16, "n": -0.0, "u": 18446744073709551615})");
  // 3 and 3.0 stay different kinds, and the largest unsigned 64-bit value survives although it
  // does not fit a signed one.
  EXPECT_EQ(json_text(doc, {.indent = std::nullopt}),
            R"({"i":3,"f":3.0,"e":1e-05,"big":1e+16,"n":-0.0,"u":18446744073709551615})");
  // JSON has no notation for NaN or infinity, so both become null.
  const ordered_json odd = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 0.1 + 0.2};
  EXPECT_EQ(json_text(odd, {.indent = std::nullopt}), "[null,null,0.30000000000000004]");
}

TEST(JsonWriter, ParseThenWriteKeepsKeyOrder) {
  const std::string text = "{\n    \"z\": 1,\n    \"a\": 1.5,\n    \"m\": {\n        \"k2\": \"ä\",\n        \"k1\": []\n    }\n}";
  EXPECT_EQ(json_text(parse_json(text)), text);
  // The invalid byte is dropped while reading, whereas text that breaks off is an error.
  EXPECT_EQ(parse_json("{\"a\": \"x\xff\"}")["a"], "x");
  EXPECT_THROW(parse_json("{\"a\": "), nlohmann::json::parse_error);
}

namespace {

// `levels` arrays, objects or both in turn, one inside the other, around `inner`.
std::string nested_json(std::size_t levels, std::string_view kind, std::string_view inner = "1") {
  // Closers are collected in opening order and reversed at the end, since the innermost level
  // closes first. Two "mixed" levels around 1 give [{"k":1}].
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    const bool object = kind == "objects" || (kind == "mixed" && i % 2 == 1);
    open += object ? "{\"k\":" : "[";
    close += object ? '}' : ']';
  }
  return open + std::string(inner) + std::string(close.rbegin(), close.rend());
}

}  // namespace

TEST(JsonWriter, NestingDeeperThanTheLimitIsAParseErrorBeforeAnythingIsBuilt) {
  for (const char* kind : {"arrays", "objects", "mixed"}) {
    SCOPED_TRACE(kind);
    // The limit itself is still allowed; one level more is refused.
    const ordered_json deepest = parse_json(nested_json(json_depth_limit, kind));
    EXPECT_EQ(json_text(deepest, {.indent = std::nullopt}), nested_json(json_depth_limit, kind));
    EXPECT_THROW(parse_json(nested_json(json_depth_limit + 1, kind)), nlohmann::json::parse_error);
    // What a planted file of a few hundred kilobytes holds: refused, not a stack overflow.
    EXPECT_THROW(parse_json(nested_json(500000, kind)), nlohmann::json::parse_error);
  }
  // Brackets inside strings, escaped quotes among them, are text, not levels.
  const std::string brackets(1000, '[');
  EXPECT_EQ(parse_json("{\"t\":\"" + brackets + "\\\"" + brackets + "\"}")["t"], brackets + "\"" + brackets);
  // The inner string takes 11 characters: two quotes, four closing brackets, the two-character
  // escape and three opening brackets. Each array level adds two.
  EXPECT_EQ(parse_json(nested_json(json_depth_limit, "arrays", "\"]]]]\\\"[[[\"")).dump().size(),
            2 * json_depth_limit + 11);
}

class AtomicJson : public testing::RootTest {};

TEST_F(AtomicJson, WritesTheLayoutInPlace) {
  const std::string path = root_path("/var/www/html/damvex_config_json.dat");
  _atomic_write_json(path, sample());
  EXPECT_EQ(root.read("/var/www/html/damvex_config_json.dat"), json_text(sample()));
  // Replaces the first file completely, and no temporary file may remain after either write.
  _atomic_write_json(path, {{"b", 1}, {"a", "ä"}}, {.indent = std::nullopt, .sort_keys = true, .newline = true,
                                                    .ensure_ascii = true});
  EXPECT_EQ(root.read("/var/www/html/damvex_config_json.dat"), "{\"a\":\"\\u00e4\",\"b\":1}\n");
  EXPECT_TRUE(root.temporaries().empty());
}

}  // namespace
}  // namespace damvex
