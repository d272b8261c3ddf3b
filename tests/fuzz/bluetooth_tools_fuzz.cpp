// What the Bluetooth preparation reads from the adapter tools and BlueZ: the first byte modulo 6
// chooses an `rfkill list` text (0, 2), BlueZ's main.conf (1, 3), a `bluetoothctl show` output (4)
// or a `btmgmt info` output (5); the rest is the text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/text/text.hpp"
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
    if (data[0] % 6 == 4) {
      const std::optional<std::string> state = _bluetoothctl_show_value(text, "PowerState");
      if (state && state->find_first_of("\r\n") != std::string::npos) {
        fuzz_fail("_bluetoothctl_show_value: a value over more than one line");
      }
      _bluetoothctl_powered(text);
      return;
    }
    if (data[0] % 6 == 5) {
      const std::optional<std::string> name = _btmgmt_interface(text);
      if (name && (name->size() < 4 || !name->starts_with("hci") || !all_digits(name->substr(3)))) {
        fuzz_fail("_btmgmt_interface: a name that is no hci<n>");
      }
      return;
    }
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
