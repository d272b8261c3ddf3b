// The JSON reader and the one writer: whatever parses is written as valid UTF-8 that parses back
// to the same value.

#include <cstddef>
#include <cstdint>

#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::ordered_json value;
  try {
    value = parse_json(as_text(data, size));
  } catch (const nlohmann::json::exception&) {
    return 0;  // no JSON: the readers treat it as a damaged file
  }
  for (const JsonFormat& format : {JsonFormat{}, JsonFormat{.indent = std::nullopt, .sort_keys = true},
                                   JsonFormat{.ensure_ascii = true}}) {
    std::string text;
    no_exception_escapes("json_text", [&] { text = json_text(value, format); });
    if (repair_utf8(text) != text) {
      fuzz_fail("json_text wrote invalid UTF-8");
    }
    nlohmann::ordered_json back;
    no_exception_escapes("parse_json of json_text", [&] { back = parse_json(text); });
    if (format.sort_keys ? nlohmann::json(back) != nlohmann::json(value) : back != value) {
      fuzz_fail("json_text does not parse back to its value: " + text);
    }
  }
  return 0;
}
