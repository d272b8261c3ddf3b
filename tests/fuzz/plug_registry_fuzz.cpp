// The plug registry's readers: the device file (which the web server's user owns), the plug
// page's configuration and the legacy list of an older version. The first byte chooses: 'l' the
// legacy list, else even the device file, odd the configuration; the rest is the file. Whatever a
// file holds, nothing escapes, every plug has a trimmed upper-case address and a PIN, what the
// reader takes the writer writes back the same, the command's strict read agrees with the lenient
// one, a broken device file is kept as it was, and a converted list becomes exactly the device
// file of what it held and is moved aside whole.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/text/json_writer.hpp"
#include "foundation/text/text.hpp"
#include "fuzz/support/fuzz_root.hpp"
#include "plugs/plug_registry.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

constexpr const char* device_file = "/var/www/html/damvex_sem6000_json.dat";
constexpr const char* webconfig = "/var/www/html/damvex_sem6000_json_webconfig.dat";
constexpr const char* defekt = "/var/www/html/damvex_sem6000_json.dat.defekt";
constexpr const char* legacy = "/var/www/html/sem6000.dev";
constexpr const char* legacy_bak = "/var/www/html/sem6000.dev.bak";

void check_records(const Sem6000RoleLists& lists) {
  for (const Sem6000RoleEntry& role : SEM6000_ROLES) {
    for (const BleDeviceInfo& plug : lists.of(role.role)) {
      if (plug.address.empty() || to_upper(trim(plug.address)) != plug.address) {
        fuzz_fail("a plug without a trimmed upper-case address");
      }
      if (plug.pin.empty()) {
        fuzz_fail("a plug without a PIN");
      }
      if (plug.distance_m && !std::isfinite(*plug.distance_m)) {
        fuzz_fail("a distance that is not finite");
      }
    }
  }
}

void check_round_trip(const Sem6000RoleLists& lists) {
  const std::string written = _sem6000_device_file_text(lists);
  const Sem6000RoleLists again = _sem6000_lists_from_json(parse_json(written), "round trip");
  if (_sem6000_device_file_text(again) != written) {
    fuzz_fail("the device file's text does not read back as itself");
  }
}

void convert_legacy(FuzzRoot& root, std::string_view text) {
  root.write(legacy, text);
  Sem6000RoleLists parsed;
  no_exception_escapes("_sem6000_lists_from_legacy", [&] { parsed = _sem6000_lists_from_legacy(text); });
  check_records(parsed);
  no_exception_escapes("convert_sem6000_legacy_to_json", [] { convert_sem6000_legacy_to_json(); });
  const std::optional<std::string> moved = root.read(legacy_bak);
  if (root.read(legacy) || !moved || *moved != text) {
    fuzz_fail("the old list was not moved aside whole");
  }
  const bool any = !parsed.active_tp.empty() || !parsed.active.empty() || !parsed.passive.empty() ||
                   !parsed.nocommunication.empty();
  if (root.read(device_file).has_value() != any) {
    fuzz_fail("a device file without plugs, or plugs without a device file");
  }
  Sem6000RoleLists written;
  no_exception_escapes("readfile_sem6000 after converting", [&] { written = readfile_sem6000(); });
  if (written != parsed) {
    fuzz_fail("the device file does not hold what the old list held");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  FuzzRoot& root = FuzzRoot::get();
  root.reset();
  if (data[0] == 'l') {
    convert_legacy(root, as_text(data + 1, size - 1));
    return 0;
  }
  const bool device = data[0] % 2 == 0;
  const char* file = device ? device_file : webconfig;
  root.write(file, as_text(data + 1, size - 1));
  const auto before = root.snapshot();

  Sem6000RoleLists lists;
  if (device) {
    no_exception_escapes("readfile_sem6000", [&] { lists = readfile_sem6000(); });
  } else {
    std::optional<Sem6000RoleLists> order;
    Sem6000RoleLists lenient;
    std::string reason;
    no_exception_escapes("read_sem6000_webconfig_order", [&] { order = read_sem6000_webconfig_order(reason); });
    no_exception_escapes("readfile_sem6000_webconfig", [&] { lenient = readfile_sem6000_webconfig(); });
    if (order ? *order != lenient : lenient != Sem6000RoleLists{}) {
      fuzz_fail("the strict and the lenient read of the configuration differ");
    }
    if (!order && reason.empty()) {
      fuzz_fail("a refused configuration without a reason");
    }
    lists = lenient;
  }
  check_records(lists);
  no_exception_escapes("round trip", [&] { check_round_trip(lists); });
  if (const std::string changed =
          changed_outside(before, root.snapshot(), {"/var/www/html/verbose", "/var/www/html/damvex_err", defekt});
      !changed.empty()) {
    fuzz_fail("a reader changed a file: " + changed);
  }
  if (const std::optional<std::string> copy = root.read(defekt); device && copy && *copy != root.read(device_file)) {
    fuzz_fail("the copy of a broken device file differs from it");
  }

  if (device) {
    // The file the writer leaves reads as what was written.
    no_exception_escapes("writefile_sem6000", [&] { writefile_sem6000(lists); });
    Sem6000RoleLists read_back;
    no_exception_escapes("readfile_sem6000 after writing", [&] { read_back = readfile_sem6000(); });
    if (_sem6000_device_file_text(read_back) != _sem6000_device_file_text(lists)) {
      fuzz_fail("the written device file reads back otherwise");
    }
  }
  return 0;
}
