#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ble.hpp"
#include "platform/dbus_value.hpp"

// What the BLE client reads from BlueZ's answers: its object tree, the properties of adapters,
// devices and characteristics, and the signals that change them. Every answer is input from the
// bus: a property of an unexpected type is left out and noted (object path and property name,
// never the value); nothing here throws on what a peer sent.

namespace damvex {

inline constexpr const char* bluez_service = "org.bluez";
inline constexpr const char* bluez_adapter_interface = "org.bluez.Adapter1";
inline constexpr const char* bluez_device_interface = "org.bluez.Device1";
inline constexpr const char* bluez_characteristic_interface = "org.bluez.GattCharacteristic1";

struct BluezAdapter {
  std::string path;
  bool powered = false;  // also when the property is missing or of another type
};

// The Adapter1 object whose path's last element is `name` ("hci0"); none when there is none.
std::optional<BluezAdapter> find_bluez_adapter(const DbusManagedObjects& objects, std::string_view name);

// The Device1 properties the client uses, each there only when it came with its type.
struct BluezDeviceProperties {
  std::optional<std::string> address;
  std::optional<std::string> name;
  std::optional<int> rssi;
  std::optional<bool> connected;
  std::optional<bool> services_resolved;
};
BluezDeviceProperties read_bluez_device(const std::string& path, const DbusVardict& properties);

// The Device1 objects directly below `adapter_path`, by path.
std::map<std::string, BluezDeviceProperties> bluez_devices_below(const DbusManagedObjects& objects,
                                                                 const std::string& adapter_path);

// The GattCharacteristic1 objects anywhere below `device_path`, by their UUID in lower case (the
// first one of a UUID in path order).
std::map<std::string, std::string> bluez_characteristics_below(const DbusManagedObjects& objects,
                                                               const std::string& device_path);

// The characteristic's value in a change of its properties, when it came as a byte array.
std::optional<BleBytes> read_bluez_value(const std::string& path, const DbusVardict& changed);

// org.freedesktop.DBus.Properties.PropertiesChanged ("sa{sv}as").
struct BluezPropertiesChanged {
  std::string interface;
  DbusVardict changed;
  std::vector<std::string> invalidated;
};
std::optional<BluezPropertiesChanged> read_properties_changed(const std::vector<DbusValue>& args);
// org.freedesktop.DBus.ObjectManager.InterfacesAdded ("oa{sa{sv}}") and InterfacesRemoved ("oas").
std::optional<std::pair<std::string, DbusVardicts>> read_interfaces_added(const std::vector<DbusValue>& args);
std::optional<std::pair<std::string, std::vector<std::string>>> read_interfaces_removed(
    const std::vector<DbusValue>& args);

// Bluetooth addresses compared as the stack writes them, in any case and without blanks around.
bool same_ble_address(std::string_view a, std::string_view b);
// `path` lies below `parent` (not `parent` itself).
bool bluez_path_below(std::string_view path, std::string_view parent);
std::string lower_ascii(std::string_view text);

}  // namespace damvex
