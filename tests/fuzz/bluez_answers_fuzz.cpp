// BlueZ's answers on the bus, which carry what the radio heard: the input is one D-Bus message in
// its wire form (libdbus checks it as it would a message from the bus), and its arguments go to
// the readers of the object tree, of PropertiesChanged and of InterfacesAdded/Removed.

#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_root.hpp"
#include "platform/dbus_value.hpp"
#include "platform/linux/bluez_objects.hpp"

using namespace damvex;
using namespace damvex::fuzzing;

namespace {

void check_tree(const DbusManagedObjects& objects) {
  const std::optional<BluezAdapter> adapter = find_bluez_adapter(objects, "hci0");
  if (adapter && !adapter->path.ends_with("/hci0")) {
    fuzz_fail("an adapter whose path does not end in its name");
  }
  const std::string adapter_path = adapter ? adapter->path : "/org/bluez/hci0";
  for (const auto& [path, device] : bluez_devices_below(objects, adapter_path)) {
    if (!bluez_path_below(path, adapter_path) || path.find('/', adapter_path.size() + 1) != std::string::npos) {
      fuzz_fail("a device that is not directly below its adapter");
    }
    if (device.rssi && (*device.rssi < -32768 || *device.rssi > 32767)) {
      fuzz_fail("an RSSI outside int16");
    }
    for (const auto& [uuid, characteristic] : bluez_characteristics_below(objects, path)) {
      if (!bluez_path_below(characteristic, path) || uuid != lower_ascii(uuid)) {
        fuzz_fail("a characteristic outside its device or under a UUID not in lower case");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzRoot::get();
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* message = dbus_message_demarshal(reinterpret_cast<const char*>(data), static_cast<int>(size), &error);
  dbus_error_free(&error);
  if (message == nullptr) {
    return 0;
  }
  std::vector<DbusValue> args;
  try {
    args = read_dbus_args(message);
  } catch (const DbusCallError&) {
    // a Unix file descriptor, which the layer does not take
  }
  const char* path_text = dbus_message_get_path(message);
  const std::string path = path_text != nullptr ? path_text : "/org/bluez/hci0/dev_00";
  dbus_message_unref(message);
  no_exception_escapes("bluez readers", [&] {
    if (signature_of(args) == "a{oa{sa{sv}}}") {
      check_tree(managed_objects_of(args[0]));
    }
    if (const auto change = read_properties_changed(args)) {
      const BluezDeviceProperties d = read_bluez_device(path, change->changed);
      if (d.rssi && !change->changed.contains("RSSI")) {
        fuzz_fail("an RSSI from nowhere");
      }
      read_bluez_value(path, change->changed);
    }
    if (const auto added = read_interfaces_added(args)) {
      DbusManagedObjects objects{{added->first, added->second}};
      check_tree(objects);
      for (const auto& [interface, properties] : added->second) {
        read_bluez_device(added->first, properties);
      }
    }
    read_interfaces_removed(args);
    // An address from the bus is only ever compared.
    for (const DbusValue& a : args) {
      if (a.signature() == "s" && same_ble_address(a.as_string(), "") ) {
        fuzz_fail("an address equal to nothing");
      }
    }
  });
  return 0;
}
