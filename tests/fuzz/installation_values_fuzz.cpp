// The installation file /etc/damvex/installation.json: any content gives values, and a value it
// does not hold keeps its default.

#include <cstddef>
#include <cstdint>

#include "foundation/settings/installation_values.hpp"
#include "fuzz/support/fuzz_root.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  root.write(dateiname_installation_values().substr(root.dir().size()), as_text(data, size));
  no_exception_escapes("installation_values", [] {
    const InstallationValues values = installation_values();
    const std::string& pin = values.sem6000_factory_pin;
    if (pin.size() != 4 || pin.find_first_not_of("0123456789") != std::string::npos) {
      fuzz_fail("a factory PIN that is not four digits: " + pin);
    }
  });
  return 0;
}
