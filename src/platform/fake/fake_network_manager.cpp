/*
 * Models NetworkManager in memory as a tree of object paths, interfaces and properties, with the
 * saved connections and their secrets kept beside it. A client call takes the mutex, is logged
 * unless it is a property read, and meets any scripted error before it touches the model. The
 * private helpers expect the mutex to be held already, because std::mutex cannot be locked twice
 * by one thread. Storing, activating and deleting connections go through these helpers, which also
 * rewrite the published path lists, so that property reads follow the stored state.
 */
#include "platform/fake/fake_network_manager.hpp"
#include "platform/fake/fake_records.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace damvex {

namespace {

constexpr const char* wireless_group = "802-11-wireless";
constexpr const char* security_group = "802-11-wireless-security";
// NetworkManager's error for a setting it refuses (libnm's NM_CONNECTION_ERROR_INVALID_PROPERTY).
constexpr const char* invalid_property_error = "org.freedesktop.NetworkManager.Settings.Connection.InvalidProperty";
constexpr const char* invalid_setting_error = "org.freedesktop.NetworkManager.Settings.Connection.InvalidSetting";
constexpr const char* unknown_connection_error = "org.freedesktop.NetworkManager.Settings.Connection.UnknownConnection";

DbusValue path_value(const std::string& path) { return DbusValue::object_path(path); }

// The element type is given outright, so an empty list is still an "ao" value, the only type
// paths_locked accepts.
DbusValue paths_value(const std::vector<std::string>& paths) {
  std::vector<DbusValue> items;
  for (const std::string& p : paths) {
    items.push_back(path_value(p));
  }
  return DbusValue::array("o", std::move(items));
}

// True for an empty string as well; acceptable_psk asks only after it has found 64 characters.
bool all_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// NetworkManager's rule for a WPA-PSK key: a passphrase of 8 to 63 characters or 64 hex digits.
bool acceptable_psk(const std::string& psk) {
  // The size counts bytes. 7 are refused, 8 and 63 pass whatever they hold, 64 pass only as hex
  // digits, and 65 are refused.
  return (psk.size() >= 8 && psk.size() <= 63) || (psk.size() == 64 && all_hex(psk));
}

// A missing group, a missing key and a value of another type all come back as empty text, so a
// caller cannot tell them from a stored empty string.
std::string text_member(const DbusVardicts& settings, const char* group, const char* key) {
  const auto g = settings.find(group);
  if (g == settings.end()) {
    return "";
  }
  const auto k = g->second.find(key);
  return k != g->second.end() && k->second.signature() == "s" ? k->second.as_string() : "";
}

// An SSID is raw bytes, so the string is built from the whole range and keeps embedded zero bytes.
// activate_locked takes an empty result to mean that there is no access point.
std::string ssid_of(const DbusVardicts& settings) {
  const auto g = settings.find(wireless_group);
  if (g == settings.end()) {
    return "";
  }
  const auto k = g->second.find("ssid");
  if (k == g->second.end() || k->second.signature() != "ay") {
    return "";
  }
  const std::vector<std::uint8_t>& bytes = k->second.as_bytes();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// The lists exist from the start, so a read before anything is added gets an empty list and not
// the unknown-property error.
FakeNetworkManager::FakeNetworkManager() {
  objects_[NM_PATH][NM_IFACE] = {{"Devices", paths_value({})},
                                 {"ActiveConnections", paths_value({})},
                                 {"PrimaryConnection", path_value(NM_NO_OBJECT)}};
  objects_[NM_SETTINGS_PATH][NM_SETTINGS_IFACE] = {{"Connections", paths_value({})}};
}

void FakeNetworkManager::record(std::string call) {
  // Runs before the append, so the newest call cannot be among those it drops.
  keep_recent(calls_);
  calls_.push_back(std::move(call));
}

// Callers pass the bare method name here but give record the object's path as well, so one
// scripted error hits the method for every object.
void FakeNetworkManager::check_failure(const std::string& call) const {
  const auto it = failures_.find(call);
  if (it != failures_.end()) {
    throw it->second;
  }
}

// Each kind counts for itself from 1, so the second "Settings" path is NM_PATH followed by
// "/Settings/2". Numbers are not given back on deletion, so a later object does not take over the
// path of a deleted one.
std::string FakeNetworkManager::new_path(const char* kind) {
  return std::string(NM_PATH) + "/" + kind + "/" + std::to_string(++next_number_[kind]);
}

// A caller that extends a list starts from empty in these cases: once a test has set Devices to a
// string, the next add_device publishes a list with only the new device.
std::vector<std::string> FakeNetworkManager::paths_locked(const std::string& path, const std::string& interface,
                                                          const std::string& name) const {
  // A test may have taken the property away or given it another type, as a daemon in trouble
  // would: the model then knows no paths there.
  const auto object = objects_.find(path);
  if (object == objects_.end()) {
    return {};
  }
  const auto iface = object->second.find(interface);
  if (iface == object->second.end()) {
    return {};
  }
  const auto value = iface->second.find(name);
  if (value == iface->second.end() || value->second.signature() != "ao") {
    return {};
  }
  return value->second.as_strings();
}

void FakeNetworkManager::set_locked(const std::string& path, const std::string& interface, const std::string& name,
                                    DbusValue value) {
  // The subscripts create a missing object or interface, so a write needs no earlier set-up, and a
  // mistyped path makes a new object instead of an error.
  objects_[path][interface][name] = std::move(value);
}

// The reference points into saved_ and holds only while the mutex is held and the entry is not
// erased. Some callers drop the result and use the call just to refuse an unknown connection.
const FakeNetworkManager::Saved& FakeNetworkManager::saved_locked(const std::string& connection) const {
  const auto it = saved_.find(connection);
  if (it == saved_.end()) {
    throw DbusCallError(unknown_connection_error, "no such connection");
  }
  return it->second;
}

std::vector<std::string> FakeNetworkManager::get_devices() {
  std::lock_guard lock(mutex_);
  record("GetDevices");
  check_failure("GetDevices");
  return paths_locked(NM_PATH, NM_IFACE, "Devices");
}

std::vector<std::string> FakeNetworkManager::list_connections() {
  std::lock_guard lock(mutex_);
  record("ListConnections");
  check_failure("ListConnections");
  // Comes from saved_order_ and not from the Connections property, so a test that overwrites the
  // property does not change this answer. get_devices does read its property back.
  return saved_order_;
}

DbusVardicts FakeNetworkManager::get_settings(const std::string& connection) {
  std::lock_guard lock(mutex_);
  record("GetSettings " + connection);
  check_failure("GetSettings");
  return saved_locked(connection).settings;
}

DbusVardicts FakeNetworkManager::get_secrets(const std::string& connection, const std::string& setting) {
  std::lock_guard lock(mutex_);
  record("GetSecrets " + connection);
  check_failure("GetSecrets");
  const Saved& s = saved_locked(connection);
  if (!s.settings.contains(setting)) {
    throw DbusCallError(invalid_setting_error, "the connection has no such setting");
  }
  const auto it = s.secrets.find(setting);
  // A setting that exists but has no stored secrets yields its name with an empty map, not an
  // error; the caller has to look for the key itself.
  return {{setting, it != s.secrets.end() ? it->second : DbusVardict{}}};
}

// The checks run on a local copy and come before store_locked, so a refused request leaves the
// saved connections as they were.
std::string FakeNetworkManager::add_connection(const DbusVardicts& settings) {
  std::lock_guard lock(mutex_);
  record("AddConnection");
  check_failure("AddConnection");
  if (!settings.contains("connection")) {
    throw DbusCallError(invalid_setting_error, "connection setting not found");
  }
  Saved s{.settings = settings, .secrets = {}};
  const auto security = s.settings.find(security_group);
  if (security != s.settings.end()) {
    const auto psk = security->second.find("psk");
    if (psk != security->second.end()) {
      if (psk->second.signature() != "s" || !acceptable_psk(psk->second.as_string())) {
        throw DbusCallError(invalid_property_error, "802-11-wireless-security.psk: property is invalid");
      }
      // Copied to the secrets before the erase, which ends the iterator's validity. Without the
      // erase, get_settings would hand out the passphrase; this way it takes get_secrets to read
      // it.
      s.secrets[security_group]["psk"] = psk->second;
      security->second.erase(psk);
    }
  }
  return store_locked(std::move(s.settings), std::move(s.secrets));
}

std::string FakeNetworkManager::store_locked(DbusVardicts settings, DbusVardicts secrets) {
  // Also true for a uuid that is not a string, which is then replaced.
  if (text_member(settings, "connection", "uuid").empty()) {
    char uuid[40];
    // The counter is padded to the 12 digits of the last group, so the first one made is
    // f0000000-0000-4000-8000-000000000001. That is 36 characters and the terminator, within the
    // 40 bytes.
    std::snprintf(uuid, sizeof uuid, "f0000000-0000-4000-8000-%012d", ++next_number_["uuid"]);
    settings["connection"]["uuid"] = DbusValue::string(uuid);
  }
  const std::string path = new_path("Settings");
  // Keeps the order of creation, which saved_ would lose: as text, ".../Settings/10" sorts before
  // ".../Settings/2".
  saved_order_.push_back(path);
  saved_.emplace(path, Saved{std::move(settings), std::move(secrets)});
  // An interface without properties makes the path a known object: reading a property there fails
  // as an unknown property, not as a missing object.
  objects_[path][NM_SETTINGS_CONN_IFACE] = {};
  set_locked(NM_SETTINGS_PATH, NM_SETTINGS_IFACE, "Connections", paths_value(saved_order_));
  return path;
}

// specific_object goes into the log and nowhere else; the access point shown follows from the
// outcome or the connection's SSID.
std::string FakeNetworkManager::activate_connection(const std::string& connection, const std::string& device,
                                                    const std::string& specific_object) {
  std::lock_guard lock(mutex_);
  record("ActivateConnection " + connection + " " + device + " " + specific_object);
  check_failure("ActivateConnection");
  // Called for its exception: an unknown connection has to be refused before the outcome is used
  // up.
  saved_locked(connection);
  if (!objects_.contains(device) || !objects_.at(device).contains(NM_DEVICE_IFACE)) {
    throw DbusCallError("org.freedesktop.NetworkManager.UnknownDevice", "no such device");
  }
  // Swapped for the default only after the checks, so a scripted outcome survives a refused call
  // and applies to the next one that is accepted.
  const ActivationOutcome outcome = std::exchange(outcome_, ActivationOutcome{});
  if (!outcome.takes_over) {
    return new_path("ActiveConnection");  // NetworkManager took the request, and the connection never came up
  }
  return activate_locked(connection, {.device = device,
                                      .access_point_ssid = outcome.access_point_ssid,
                                      .has_ip4 = outcome.has_ip4,
                                      .primary = outcome.primary});
}

// Takes the path out of the active list, the primary connection and the devices that name it, then
// drops the object. No other active connection is promoted to primary; that waits for a later
// activation.
void FakeNetworkManager::deactivate_locked(const std::string& active) {
  std::vector<std::string> list = paths_locked(NM_PATH, NM_IFACE, "ActiveConnections");
  std::erase(list, active);
  set_locked(NM_PATH, NM_IFACE, "ActiveConnections", paths_value(list));
  if (objects_[NM_PATH][NM_IFACE]["PrimaryConnection"] == path_value(active)) {
    set_locked(NM_PATH, NM_IFACE, "PrimaryConnection", path_value(NM_NO_OBJECT));
  }
  // Devices are found by their own ActiveConnection property, not by the Devices list of the
  // active object, which a test may have changed.
  for (auto& [path, interfaces] : objects_) {
    const auto device = interfaces.find(NM_DEVICE_IFACE);
    if (device != interfaces.end() && device->second["ActiveConnection"] == path_value(active)) {
      device->second["ActiveConnection"] = path_value(NM_NO_OBJECT);
      device->second["State"] = DbusValue::uint32(30);  // NM_DEVICE_STATE_DISCONNECTED
      device->second["Ip4Config"] = path_value(NM_NO_OBJECT);
      interfaces[NM_WIRELESS_IFACE]["ActiveAccessPoint"] = path_value(NM_NO_OBJECT);
    }
  }
  objects_.erase(active);
}

// An unknown connection or device path throws before anything changes, the device as
// std::out_of_range from at(). Activating a connection again on the same device ends the old
// activation first and gives a new path.
std::string FakeNetworkManager::activate_locked(const std::string& connection, const Activation& how) {
  const Saved& s = saved_locked(connection);
  auto& device = objects_.at(how.device);
  // A copy, because deactivate_locked overwrites this property while it still needs the path. The
  // type is tested before as_string, since a test may have stored something else here.
  const DbusValue previous = device[NM_DEVICE_IFACE]["ActiveConnection"];
  if (previous.signature() == "o" && previous.as_string() != NM_NO_OBJECT) {
    deactivate_locked(previous.as_string());
  }
  const std::string active = new_path("ActiveConnection");
  objects_[active][NM_ACTIVE_CONN_IFACE] = {
      {"Type", DbusValue::string(text_member(s.settings, "connection", "type"))},
      {"Id", DbusValue::string(text_member(s.settings, "connection", "id"))},
      {"Uuid", DbusValue::string(text_member(s.settings, "connection", "uuid"))},
      {"State", DbusValue::uint32(how.ac_state)},
      {"Devices", paths_value({how.device})},
      {"Connection", path_value(connection)}};
  // An empty string in access_point_ssid counts as a value and is kept, so no access point is
  // made. A connection without an SSID, such as a wired one, ends the same way when the field is
  // unset.
  const std::string ssid = how.access_point_ssid.value_or(ssid_of(s.settings));
  std::string access_point = NM_NO_OBJECT;
  if (!ssid.empty()) {
    // Each activation with an SSID makes its own object, even when add_access_point has already
    // made one with the same bytes.
    access_point = new_path("AccessPoint");
    objects_[access_point][NM_ACCESS_POINT_IFACE] = {
        {"Ssid", DbusValue::bytes(std::vector<std::uint8_t>(ssid.begin(), ssid.end()))}};
  }
  auto& dev = objects_.at(how.device);
  dev[NM_DEVICE_IFACE]["ActiveConnection"] = path_value(active);
  dev[NM_DEVICE_IFACE]["State"] = DbusValue::uint32(how.device_state);
  // The path only marks that there is a configuration; no object is created behind it.
  dev[NM_DEVICE_IFACE]["Ip4Config"] = path_value(how.has_ip4 ? new_path("IP4Config") : NM_NO_OBJECT);
  dev[NM_WIRELESS_IFACE]["ActiveAccessPoint"] = path_value(access_point);
  // Read after deactivate_locked has removed the previous connection; a copy taken earlier would
  // write it back.
  std::vector<std::string> list = paths_locked(NM_PATH, NM_IFACE, "ActiveConnections");
  list.push_back(active);
  set_locked(NM_PATH, NM_IFACE, "ActiveConnections", paths_value(list));
  // When false, the property keeps its value, such as the connection of another device.
  if (how.primary) {
    set_locked(NM_PATH, NM_IFACE, "PrimaryConnection", path_value(active));
  }
  return active;
}

void FakeNetworkManager::delete_connection(const std::string& connection) {
  std::lock_guard lock(mutex_);
  record("Delete " + connection);
  check_failure("Delete");
  saved_locked(connection);
  // The loop walks a copy, so deactivate_locked may rewrite the list meanwhile. A connection that
  // is active on two devices has two entries here, and both are ended.
  for (const std::string& active : paths_locked(NM_PATH, NM_IFACE, "ActiveConnections")) {
    if (objects_[active][NM_ACTIVE_CONN_IFACE]["Connection"] == path_value(connection)) {
      deactivate_locked(active);
    }
  }
  saved_.erase(connection);
  std::erase(saved_order_, connection);
  objects_.erase(connection);
  set_locked(NM_SETTINGS_PATH, NM_SETTINGS_IFACE, "Connections", paths_value(saved_order_));
}

DbusValue FakeNetworkManager::get_property(const std::string& path, const std::string& interface,
                                           const std::string& name, const std::string& signature) {
  std::lock_guard lock(mutex_);
  // The key holds the property name without its interface, so "Get State" fails for devices and
  // for active connections alike.
  check_failure("Get " + name);
  const auto object = objects_.find(path);
  if (object == objects_.end()) {
    throw DbusCallError(dbus_error_unknown_method, "no object at the path");
  }
  const auto iface = object->second.find(interface);
  if (iface == object->second.end()) {
    throw DbusCallError(dbus_error_unknown_interface, "no interface " + interface);
  }
  const auto value = iface->second.find(name);
  if (value == iface->second.end()) {
    throw DbusCallError(dbus_error_unknown_property, "no property " + name);
  }
  // Tested last, so a missing property is reported as missing whatever type was asked for.
  if (!signature.empty() && value->second.signature() != signature) {
    throw DbusCallError(dbus_error_invalid_signature, "Get " + interface + "." + name + ": a value of type '" +
                                                          value->second.signature() + "' where '" + signature +
                                                          "' was expected");
  }
  return value->second;
}

std::string FakeNetworkManager::add_device(const std::string& interface, std::uint32_t device_type) {
  std::lock_guard lock(mutex_);
  const std::string path = new_path("Devices");
  objects_[path][NM_DEVICE_IFACE] = {{"Interface", DbusValue::string(interface)},
                                     {"DeviceType", DbusValue::uint32(device_type)},
                                     {"State", DbusValue::uint32(30)},
                                     {"Ip4Config", path_value(NM_NO_OBJECT)},
                                     {"ActiveConnection", path_value(NM_NO_OBJECT)}};
  // A device of another type starts without this interface, so reading its ActiveAccessPoint then
  // fails as an unknown interface.
  if (device_type == NM_DEVICE_TYPE_WIFI) {
    objects_[path][NM_WIRELESS_IFACE] = {{"ActiveAccessPoint", path_value(NM_NO_OBJECT)}};
  }
  std::vector<std::string> devices = paths_locked(NM_PATH, NM_IFACE, "Devices");
  devices.push_back(path);
  set_locked(NM_PATH, NM_IFACE, "Devices", paths_value(devices));
  return path;
}

// The new object belongs to no device until a test points a device's ActiveAccessPoint at it with
// set_property.
std::string FakeNetworkManager::add_access_point(const std::string& ssid_bytes) {
  std::lock_guard lock(mutex_);
  const std::string path = new_path("AccessPoint");
  objects_[path][NM_ACCESS_POINT_IFACE] = {
      {"Ssid", DbusValue::bytes(std::vector<std::uint8_t>(ssid_bytes.begin(), ssid_bytes.end()))}};
  return path;
}

// Goes straight to store_locked, without the log, the scripted errors or acceptable_psk, so a test
// can store a passphrase that add_connection would refuse.
std::string FakeNetworkManager::add_wifi_connection(const std::string& id, const std::string& ssid,
                                                    const std::string& psk, const std::string& uuid) {
  DbusVardicts settings{
      {"connection", {{"id", DbusValue::string(id)}, {"type", DbusValue::string(wireless_group)}}},
      {wireless_group, {{"ssid", DbusValue::bytes(std::vector<std::uint8_t>(ssid.begin(), ssid.end()))}}},
      {security_group, {{"key-mgmt", DbusValue::string("wpa-psk")}}}};
  if (!uuid.empty()) {
    settings["connection"]["uuid"] = DbusValue::string(uuid);
  }
  DbusVardicts secrets;
  if (!psk.empty()) {
    secrets[security_group]["psk"] = DbusValue::string(psk);
  }
  std::lock_guard lock(mutex_);
  return store_locked(std::move(settings), std::move(secrets));
}

// Leaves the log, the scripted errors and outcome_ alone, so an outcome set for the next
// activate_connection is still waiting afterwards.
std::string FakeNetworkManager::activate(const std::string& connection, const Activation& how) {
  std::lock_guard lock(mutex_);
  return activate_locked(connection, how);
}

void FakeNetworkManager::set_activation_outcome(const ActivationOutcome& outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = outcome;
}

void FakeNetworkManager::set_property(const std::string& path, const std::string& interface, const std::string& name,
                                      const DbusValue& value) {
  std::lock_guard lock(mutex_);
  set_locked(path, interface, name, value);
}

void FakeNetworkManager::remove_property(const std::string& path, const std::string& interface,
                                         const std::string& name) {
  std::lock_guard lock(mutex_);
  // The subscripts create what is missing, so after a removal on an unknown path a read reports an
  // unknown property and no longer a missing object.
  objects_[path][interface].erase(name);
}

void FakeNetworkManager::fail(const std::string& call, std::optional<DbusCallError> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    // Replaces an earlier error for the same call, and unlike a subscript does not need
    // DbusCallError to have a default constructor.
    failures_.insert_or_assign(call, *error);
  } else {
    failures_.erase(call);
  }
}

std::vector<std::string> FakeNetworkManager::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Unlike get_settings, this is not logged, ignores scripted errors and does not throw for an
// unknown connection, so a test can look without disturbing what it checks.
DbusVardicts FakeNetworkManager::stored_settings(const std::string& connection) const {
  std::lock_guard lock(mutex_);
  const auto it = saved_.find(connection);
  return it != saved_.end() ? it->second.settings : DbusVardicts{};
}

DbusVardicts FakeNetworkManager::stored_secrets(const std::string& connection) const {
  std::lock_guard lock(mutex_);
  const auto it = saved_.find(connection);
  return it != saved_.end() ? it->second.secrets : DbusVardicts{};
}

}  // namespace damvex
