/*
 * Picks typed facts out of the object tree and signals that BlueZ sends over D-Bus. Property reads
 * go through `typed`, which compares the signature before a value is converted, so a missing or
 * mistyped property merely leaves its field unset. The tree searches select objects by interface
 * and then by path, while the signal readers check the signature of the whole argument list before
 * they index into it. The functions keep no state between calls.
 */
#include "platform/linux/bluez_objects.hpp"

#include <cctype>

#include "platform/platform_notes.hpp"

namespace damvex {

namespace {

void note_type(const std::string& path, std::string_view property) {
  platform_note("[bluez]: " + path + ": property " + std::string(property) +
                " of an unexpected type ignored");
}

// The property's value when it has `signature`; none when it is missing, and noted when it has
// another type.
const DbusValue* typed(const std::string& path, const DbusVardict& properties, std::string_view name,
                       std::string_view signature) {
  const auto it = properties.find(std::string(name));
  if (it == properties.end()) {
    return nullptr;
  }
  // The conversions in the callers rely on this exact match: an RSSI sent as "i" instead of "n" is
  // dropped, not narrowed.
  if (it->second.signature() != signature) {
    note_type(path, name);
    return nullptr;
  }
  return &it->second;
}

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // Text of blanks alone ends here, so the search for the last character below is sure to find
  // one.
  if (first == std::string_view::npos) {
    return "";
  }
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool same_ble_address(std::string_view a, std::string_view b) {
  const std::string x = trimmed(a);
  // An empty or blank address matches nothing, not even another empty one, so two devices without
  // an address are not taken for the same.
  return !x.empty() && lower_ascii(x) == lower_ascii(trimmed(b));
}

bool bluez_path_below(std::string_view path, std::string_view parent) {
  // The root already ends in "/", so the general test below, which expects a separator after the
  // parent, would fail for it.
  if (parent == "/") {
    return path.size() > 1 && path.front() == '/';
  }
  // The separator check keeps "/org/bluez/hci01" from counting as below "/org/bluez/hci0". The
  // size check asks for at least one character after the separator.
  return path.size() > parent.size() + 1 && path.substr(0, parent.size()) == parent && path[parent.size()] == '/';
}

std::optional<BluezAdapter> find_bluez_adapter(const DbusManagedObjects& objects, std::string_view name) {
  if (name.empty()) {
    return std::nullopt;
  }
  for (const auto& [path, interfaces] : objects) {
    const auto adapter = interfaces.find(bluez_adapter_interface);
    const std::size_t slash = path.rfind('/');
    // The last path element is compared whole, so "hci1" does not find "hci10".
    if (adapter == interfaces.end() || slash == std::string::npos || std::string_view(path).substr(slash + 1) != name) {
      continue;
    }
    BluezAdapter found{.path = path};
    if (const DbusValue* powered = typed(path, adapter->second, "Powered", "b")) {
      found.powered = powered->as_bool();
    }
    return found;
  }
  return std::nullopt;
}

BluezDeviceProperties read_bluez_device(const std::string& path, const DbusVardict& properties) {
  BluezDeviceProperties d;
  if (const DbusValue* v = typed(path, properties, "Address", "s")) {
    d.address = v->as_string();
  }
  if (const DbusValue* v = typed(path, properties, "Name", "s")) {
    d.name = v->as_string();
  }
  if (const DbusValue* v = typed(path, properties, "RSSI", "n")) {
    d.rssi = v->as_int16();
  }
  if (const DbusValue* v = typed(path, properties, "Connected", "b")) {
    d.connected = v->as_bool();
  }
  if (const DbusValue* v = typed(path, properties, "ServicesResolved", "b")) {
    d.services_resolved = v->as_bool();
  }
  return d;
}

std::map<std::string, BluezDeviceProperties> bluez_devices_below(const DbusManagedObjects& objects,
                                                                 const std::string& adapter_path) {
  std::map<std::string, BluezDeviceProperties> out;
  for (const auto& [path, interfaces] : objects) {
    const auto device = interfaces.find(bluez_device_interface);
    // The search starts just past the separator after the adapter's path, so a further "/" means a
    // deeper object. Below "/org/bluez/hci0", "dev_X" is kept and "dev_X/service1" is skipped.
    // `bluez_path_below` runs first and ensures that the path is long enough.
    if (device == interfaces.end() || !bluez_path_below(path, adapter_path) ||
        path.find('/', adapter_path.size() + 1) != std::string::npos) {
      continue;
    }
    out.emplace(path, read_bluez_device(path, device->second));
  }
  return out;
}

std::map<std::string, std::string> bluez_characteristics_below(const DbusManagedObjects& objects,
                                                               const std::string& device_path) {
  std::map<std::string, std::string> out;
  for (const auto& [path, interfaces] : objects) {
    const auto characteristic = interfaces.find(bluez_characteristic_interface);
    if (characteristic == interfaces.end() || !bluez_path_below(path, device_path)) {
      continue;
    }
    if (const DbusValue* uuid = typed(path, characteristic->second, "UUID", "s")) {
      // Lower-casing before the insert makes two spellings of one UUID the same key; `emplace`
      // then leaves the earlier path in place.
      out.emplace(lower_ascii(uuid->as_string()), path);
    }
  }
  return out;
}

std::optional<BleBytes> read_bluez_value(const std::string& path, const DbusVardict& changed) {
  if (const DbusValue* value = typed(path, changed, "Value", "ay")) {
    return value->as_bytes();
  }
  return std::nullopt;
}

std::optional<BluezPropertiesChanged> read_properties_changed(const std::vector<DbusValue>& args) {
  // One comparison covers both the number and the types of the arguments, so the indexing and
  // conversions below need no checks of their own. A signal of another shape gives none.
  if (signature_of(args) != "sa{sv}as") {
    return std::nullopt;
  }
  return BluezPropertiesChanged{
      .interface = args[0].as_string(), .changed = vardict_of(args[1]), .invalidated = args[2].as_strings()};
}

std::optional<std::pair<std::string, DbusVardicts>> read_interfaces_added(const std::vector<DbusValue>& args) {
  if (signature_of(args) != "oa{sa{sv}}") {
    return std::nullopt;
  }
  return std::make_pair(args[0].as_string(), vardicts_of(args[1]));
}

std::optional<std::pair<std::string, std::vector<std::string>>> read_interfaces_removed(
    const std::vector<DbusValue>& args) {
  if (signature_of(args) != "oas") {
    return std::nullopt;
  }
  return std::make_pair(args[0].as_string(), args[1].as_strings());
}

}  // namespace damvex
