// What system tools and the remote-access client print, and the files they leave: the first byte
// chooses the reader, the rest is its text.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "controller/switching/device_off.hpp"
#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "network/apt_maintenance.hpp"
#include "network/network_info.hpp"
#include "network/network_status.hpp"
#include "network/tailscale.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

// The first byte modulo 10 picks one group of readers, so 23 runs case 3, and the remaining bytes
// go to it as text. An exception that escapes counts as a failure for all of them. Three cases
// also check the result: a gateway or interface name must not be empty, and an accepted date must
// survive being written and read again. The other cases discard what they get back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot::get();
  const std::string_view text = as_text(data + 1, size - 1);
  no_exception_escapes("tool output", [&] {
    switch (data[0] % 10) {
      case 0: {
        std::vector<std::string> unreadable;
        // No gateway is a valid result; only one that is present but empty fails.
        const auto gateway = gateway_from_route_table(text, &unreadable);
        if (gateway && gateway->empty()) {
          fuzz_fail("gateway_from_route_table: an empty gateway");
        }
        break;
      }
      case 1:
        for (const std::string& name : wifi_interfaces_from_iw(text)) {
          if (name.empty()) {
            fuzz_fail("wifi_interfaces_from_iw: an empty interface name");
          }
        }
        break;
      case 2:
        default_route_devices(text);
        break;
      case 3:
        dns_from_resolv_conf(text);
        break;
      case 4: {
        const std::size_t cut = text.find('\n');
        // The first line becomes the second argument and the text after it the first, so "ab\ncd"
        // passes "cd", then "ab". Without a newline the first argument is empty and the whole text
        // is the second.
        assigned_prefix(text.substr(cut == std::string_view::npos ? text.size() : cut + 1),
                        text.substr(0, cut == std::string_view::npos ? text.size() : cut));
        break;
      }
      case 5:
        parse_tailscale_ip(text);
        break;
      case 6:
        parse_tailscale_status_file(text);
        break;
      case 7:
        tailscale_codename(text);
        break;
      case 8: {
        const std::vector<std::string> lines = split_lines(text);
        apt_error_lines(lines);
        broken_source_uris(lines);
        apt_upgrade_summary(lines);
        break;
      }
      case 9:
        // Text that is refused ends the case here, as only an accepted date has something to write
        // back.
        if (const auto when = parse_plain_date_time(text)) {
          // What the end-time file's reader accepts, its writer writes back the same.
          if (parse_plain_date_time(plain_date_time_text(*when)) != when) {
            fuzz_fail("parse_plain_date_time does not read back its own text");
          }
        }
        break;
    }
  });
  return 0;
}
