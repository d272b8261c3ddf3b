// What `iw dev <if> scan` and `scan dump` print: the networks for the front end's scan file and
// the freshness of the kernel's cache.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/support/fuzz_root.hpp"
#include "network/wlan_scan.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

void check_list(const std::vector<WlanScanNetwork>& networks, int minimum) {
  std::set<std::string> seen;
  bool others_began = false;
  for (std::size_t i = 0; i < networks.size(); ++i) {
    const WlanScanNetwork& n = networks[i];
    if (n.ssid.empty() || !seen.insert(n.ssid).second) {
      fuzz_fail("parse_wlan_scan: an empty or repeated SSID");
    }
    if (n.connected && others_began) {
      fuzz_fail("parse_wlan_scan: a connected network after an unconnected one");
    }
    others_began = others_began || !n.connected;
    if (!n.connected && n.signal_dbm < minimum) {
      fuzz_fail("parse_wlan_scan: an unconnected network below the minimum");
    }
    if (i > 0 && networks[i - 1].connected == n.connected && networks[i - 1].signal_dbm < n.signal_dbm) {
      fuzz_fail("parse_wlan_scan: a group not ordered strongest first");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot::get();
  const std::string_view text = as_text(data, size);
  no_exception_escapes("wlan scan", [&] {
    const std::vector<WlanScanNetwork> all = parse_wlan_scan(text);
    check_list(all, -75);
    const std::vector<WlanScanNetwork> recent = parse_wlan_scan(text, -75, 600.0);
    check_list(recent, -75);
    if (recent.size() > all.size() + 0 && !all.empty()) {
      // A maximum age only leaves entries out; their SSIDs may come back with another entry.
      std::set<std::string> names;
      for (const WlanScanNetwork& n : all) {
        names.insert(n.ssid);
      }
      for (const WlanScanNetwork& n : recent) {
        if (names.count(n.ssid) == 0) {
          fuzz_fail("parse_wlan_scan: an SSID only seen with a maximum age");
        }
      }
    }
    wlan_scan_cache_is_fresh(text);
    wlan_scan_cache_is_fresh(text, -1.0);
  });
  return 0;
}
