/*
 * Maps each NetworkManager operation to one D-Bus request and unpacks the reply. The methods share
 * one connection and its mutex: `call` takes the lock for method calls, `get_property` takes it
 * for itself. Object paths returned by `get_devices`, `list_connections` and `add_connection`
 * serve as the `device` and `connection` arguments of the other methods.
 */
#include "platform/linux/linux_network_manager.hpp"

#include <utility>

namespace damvex {

LinuxNetworkManager::LinuxNetworkManager(double limit_s) : bus_(DbusConnection::system_bus()), limit_s_(limit_s) {}

LinuxNetworkManager::LinuxNetworkManager(const std::string& address, double limit_s)
    : bus_(address), limit_s_(limit_s) {}

std::vector<DbusValue> LinuxNetworkManager::call(const std::string& path, const std::string& interface,
                                                 const std::string& member, std::vector<DbusValue> args,
                                                 const std::string& reply_signature) {
  // The wait for this lock comes on top of `limit_s_`: at 10 s, a thread behind one slow call may
  // be held for nearly 20 s. The mutex is not recursive, so code that holds it must not call this.
  std::lock_guard lock(mutex_);
  return bus_.call({.destination = NM_BUS,
                    .path = path,
                    .interface = interface,
                    .member = member,
                    .args = std::move(args),
                    .reply_signature = reply_signature},
                   limit_s_);
}

std::vector<std::string> LinuxNetworkManager::get_devices() {
  return call(NM_PATH, NM_IFACE, "GetDevices", {}, "ao")[0].as_strings();
}

std::vector<std::string> LinuxNetworkManager::list_connections() {
  return call(NM_SETTINGS_PATH, NM_SETTINGS_IFACE, "ListConnections", {}, "ao")[0].as_strings();
}

DbusVardicts LinuxNetworkManager::get_settings(const std::string& connection) {
  // The reply maps setting names to maps of keys and variants. NetworkManager leaves secrets out
  // of it, hence `get_secrets`.
  return vardicts_of(call(connection, NM_SETTINGS_CONN_IFACE, "GetSettings", {}, "a{sa{sv}}")[0]);
}

DbusVardicts LinuxNetworkManager::get_secrets(const std::string& connection, const std::string& setting) {
  return vardicts_of(
      call(connection, NM_SETTINGS_CONN_IFACE, "GetSecrets", {DbusValue::string(setting)}, "a{sa{sv}}")[0]);
}

std::string LinuxNetworkManager::add_connection(const DbusVardicts& settings) {
  return call(NM_SETTINGS_PATH, NM_SETTINGS_IFACE, "AddConnection", {to_dbus(settings)}, "o")[0].as_string();
}

std::string LinuxNetworkManager::activate_connection(const std::string& connection, const std::string& device,
                                                     const std::string& specific_object) {
  // D-Bus tells object paths from strings by type. The result is the path of the active
  // connection, not of the profile passed in.
  return call(NM_PATH, NM_IFACE, "ActivateConnection",
              {DbusValue::object_path(connection), DbusValue::object_path(device),
               DbusValue::object_path(specific_object)},
              "o")[0]
      .as_string();
}

void LinuxNetworkManager::delete_connection(const std::string& connection) {
  // The reply carries no values, so there is no first one to index.
  call(connection, NM_SETTINGS_CONN_IFACE, "Delete", {}, "");
}

DbusValue LinuxNetworkManager::get_property(const std::string& path, const std::string& interface,
                                            const std::string& name, const std::string& signature) {
  std::lock_guard lock(mutex_);
  return bus_.get_property({.destination = NM_BUS, .path = path}, interface, name, signature, limit_s_);
}

}  // namespace damvex
