// HTML character references: any text decodes to valid UTF-8, and an escaped text decodes back
// to itself.

#include <cstddef>
#include <cstdint>

#include "foundation/text/html_text.hpp"
#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = repair_utf8(as_text(data, size));
  std::string decoded;
  no_exception_escapes("html_unescape", [&] { decoded = html_unescape(text); });
  if (repair_utf8(decoded) != decoded) {
    fuzz_fail("html_unescape made invalid UTF-8 of " + text);
  }
  std::string back;
  no_exception_escapes("html_escape", [&] { back = html_unescape(html_escape(text)); });
  if (back != text) {
    fuzz_fail("html_unescape(html_escape(x)) != x for " + text);
  }
  return 0;
}
