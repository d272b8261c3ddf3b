// A peer's mDNS announcement as the neighbour discovery reads it: the TXT strings (one per line
// before the first NUL), the resolved host name and the addresses (after it). Whatever comes, the
// display that reaches logs, pages and mails is a plain host name or the peer's address, and the
// announced id and version carry no control characters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "network/quarnivo_service.hpp"
#include "platform/mdns.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

bool has_control_character(const std::string& text) {
  for (const char32_t c : decode_utf8(text)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot::get();
  const std::string_view text = as_text(data, size);
  no_exception_escapes("peer announcement", [&] {
    const std::size_t cut = text.find('\0');
    MdnsResolved resolved;
    for (const std::string& line : split_lines(text.substr(0, cut))) {
      resolved.txt.push_back(mdns_txt_entry(line));
    }
    const std::string_view rest = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    const std::size_t host_end = rest.find('\0');
    resolved.host = std::string(rest.substr(0, host_end));
    const std::string_view addresses = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end + 1);
    for (std::size_t i = 0; i + 4 <= addresses.size(); i += 4) {
      resolved.ipv4.push_back({static_cast<std::uint8_t>(addresses[i]), static_cast<std::uint8_t>(addresses[i + 1]),
                               static_cast<std::uint8_t>(addresses[i + 2]), static_cast<std::uint8_t>(addresses[i + 3])});
    }
    const PeerTxt txt = read_quarnivo_txt(resolved.txt);
    for (const auto& [key, value] : txt) {
      if (repair_utf8(key) != key || repair_utf8(value) != value || to_lower_ascii(key) != key) {
        fuzz_fail("a TXT key or value is not valid lower-case UTF-8: " + key);
      }
    }
    const std::optional<std::string> address = peer_address_in(resolved, 0xC0A80100U, 0xFFFFFF00U);
    if (address && !address->starts_with("192.168.1.")) {
      fuzz_fail("an address outside the own subnet was taken: " + *address);
    }
    const std::string ip = address.value_or("192.168.1.40");
    const PeerDisplay display = peer_display(txt_value(txt, "hostname"), resolved.host, ip);
    if (display.display != ip && !is_plain_host_name(display.display)) {
      fuzz_fail("a display that is no plain host name: " + display.display);
    }
    for (const char* key : {"device_id", "version"}) {
      if (has_control_character(without_control_characters(txt_value(txt, key)))) {
        fuzz_fail(std::string("a control character is left in ") + key);
      }
    }
  });
  return 0;
}
