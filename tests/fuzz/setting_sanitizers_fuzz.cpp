// Every setting's reader and sanitizer, on any text: the value lands in its range, and its
// settings-file text reads back to the same value.

#include <cstddef>
#include <cstdint>

#include "foundation/settings/settings_catalogue.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "fuzz/support/fuzz_settings.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot::get();
  const int nummer = data[0] % setting_count + 1;
  const std::string_view text = as_text(data + 1, size - 1);
  Settings first;
  no_exception_escapes("read_wert", [&] { read_wert(first, nummer, text); });
  if (const std::string bad = setting_out_of_range(first); !bad.empty()) {
    fuzz_fail("read_wert: setting out of range: " + bad);
  }
  const std::string stored = wert_text(first, nummer);
  // A read starts from the settings it replaces (an empty 009 takes the current postal code).
  Settings second = first;
  no_exception_escapes("read_wert", [&] { read_wert(second, nummer, stored); });
  if (const std::string diff = settings_differ(first, second); !diff.empty()) {
    fuzz_fail("the stored text reads back to another setting: " + diff);
  }
  return 0;
}
