// The support worker's context on its standard input: a context is either refused with an `Error`
// or written back as the same text, so that what the parent sends is what the worker works with.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_root.hpp"
#include "maintenance/support_request.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  no_exception_escapes("support_context", [&] {
    SupportContext context;
    try {
      context = parse_support_context(text);
    } catch (const Error&) {
      return;
    }
    const std::string written = support_context_text(context);
    if (support_context_text(parse_support_context(written)) != written) {
      fuzz_fail("the context does not read back as it was written");
    }
    if (written.empty() || written.back() != '\n' || written.find('\n') != written.size() - 1) {
      fuzz_fail("the context is not one line");
    }
  });
  return 0;
}
