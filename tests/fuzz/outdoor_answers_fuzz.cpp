// What a neighbour's web server and the weather service answer: the neighbour's outdoor file and
// the service's JSON, as the bytes arrive.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "controller/sensors/outdoor_answers.hpp"
#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot::get();
  const std::string_view bytes = as_text(data, size);
  no_exception_escapes("outdoor answers", [&] {
    const DecodedBody body = decode_outdoor_body(bytes);
    if (repair_utf8(body.text) != body.text) {
      fuzz_fail("decode_outdoor_body gave invalid UTF-8");
    }
    try {
      const OutdoorFileValues v = parse_outdoor_file(body.text);
      if (!std::isfinite(v.luftfeuchtigkeit) || !std::isfinite(v.temperatur)) {
        fuzz_fail("parse_outdoor_file gave a value that is no number");
      }
    } catch (const OutdoorFormatError&) {
      // the documented answer to a damaged file
    }
    try {
      parse_openweather_answer(repair_utf8(bytes), "Berlin");
    } catch (const OutdoorFormatError&) {
    }
  });
  return 0;
}
