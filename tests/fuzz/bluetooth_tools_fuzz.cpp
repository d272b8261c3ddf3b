// What the Bluetooth preparation reads: an `rfkill list` text (first byte even) or BlueZ's
// main.conf (first byte odd), the rest is the text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/support/fuzz_root.hpp"
#include "plugs/bluetooth_preparation.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot::get();
  const std::string text(as_text(data + 1, size - 1));
  no_exception_escapes("bluetooth tools", [&] {
    if (data[0] % 2 == 0) {
      const RfkillBluetooth state = _rfkill_bluetooth_state(text);
      if (state.blocked && !state.present) {
        fuzz_fail("_rfkill_bluetooth_state: a block without a Bluetooth entry");
      }
      return;
    }
    const std::optional<std::string> changed = _main_conf_with_autoenable(text);
    if (!changed) {
      return;
    }
    if (changed->find("AutoEnable=true\n") == std::string::npos || changed->back() != '\n') {
      fuzz_fail("_main_conf_with_autoenable: no AutoEnable=true line");
    }
    // What it wrote it must take as done, or every start would rewrite the file.
    if (_main_conf_with_autoenable(*changed)) {
      fuzz_fail("_main_conf_with_autoenable: its own result is changed again");
    }
  });
  return 0;
}
