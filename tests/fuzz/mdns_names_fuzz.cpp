// Names and TXT strings of peers on the network, as the mDNS facility hands them on; a UTF-8
// instance name joined into a full name splits back into itself.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "platform/mdns.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot::get();
  const std::string_view text = as_text(data, size);
  no_exception_escapes("mdns names", [&] {
    mdns_txt_entry(text);
    mdns_split_full_name(text);
    mdns_split_type(text);
    const std::size_t cut = text.find('\0');
    const std::string_view instance = text.substr(0, cut);
    const std::string_view type = cut == std::string_view::npos ? "_quarnivo._tcp.local." : text.substr(cut + 1);
    // Instance names are UTF-8 on the wire; the split repairs what is not.
    const bool utf8 = repair_utf8(instance) == instance;
    if (const auto full = utf8 ? mdns_full_name(instance, type) : std::nullopt) {
      const auto parts = mdns_split_full_name(*full);
      if (!parts || parts->instance != instance) {
        fuzz_fail("a joined full name does not split back into its instance: " + *full);
      }
    }
  });
  return 0;
}
