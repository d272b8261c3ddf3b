// The start-up read of the settings file, with the legacy conversion and the migration of the
// older layouts, of whatever the card holds.

#include <cstddef>
#include <cstdint>

#include "app/config_read.hpp"
#include "foundation/settings/config_document.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "fuzz/support/fuzz_settings.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  root.write("/etc/hostname", "quarnivo\n");
  root.write(ConfigFileNameJson(), as_text(data, size));
  no_exception_escapes("get_config", [] { get_config(); });
  check_settings_round_trip("get_config");
  return 0;
}
