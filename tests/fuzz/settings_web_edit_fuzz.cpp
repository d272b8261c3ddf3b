// The settings page's edit, read over a sound settings file as `config_reload` does.

#include <cstddef>
#include <cstdint>

#include "app/config_read.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "fuzz/support/fuzz_settings.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  root.write("/etc/hostname", "quarnivo\n");
  // Built once per process from default settings with a fixed time, so the sound document is the
  // same for each input.
  static const std::string sound = config_document_text(Settings{}, "2026-01-01T00:00:00Z");
  root.write(ConfigFileNameJson(), sound);
  // Only this second file carries fuzzed bytes; `reset` emptied the root, so both files are
  // written anew for each input.
  root.write(ConfigFileNameJson_tmp(), as_text(data, size));
  no_exception_escapes("read_json_config", [] { read_json_config(); });
  check_settings_round_trip("read_json_config");
  return 0;
}
