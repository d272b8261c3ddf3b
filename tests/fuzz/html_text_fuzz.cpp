// HTML character references: any text decodes to valid UTF-8, and an escaped text decodes back
// to itself; a setting's text escaped for a page carries no markup.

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
  // A setting's text in a page: no markup character survives, escaping twice changes nothing, and
  // a text without "&" is escaped as fully as any other.
  std::string shown;
  no_exception_escapes("escape_html_text", [&] { shown = escape_html_text(text); });
  if (shown.find_first_of("<>\"'") != std::string::npos) {
    fuzz_fail("escape_html_text left markup in " + text);
  }
  if (escape_html_text(shown) != shown) {
    fuzz_fail("escape_html_text is not stable for " + text);
  }
  if (text.find('&') == std::string::npos && shown != html_escape(text)) {
    fuzz_fail("escape_html_text differs from html_escape for " + text);
  }
  return 0;
}
