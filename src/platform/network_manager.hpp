#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dbus_value.hpp"

namespace damvex {

// NetworkManager's published D-Bus names.
inline constexpr const char* NM_BUS = "org.freedesktop.NetworkManager";
inline constexpr const char* NM_PATH = "/org/freedesktop/NetworkManager";
inline constexpr const char* NM_SETTINGS_PATH = "/org/freedesktop/NetworkManager/Settings";
inline constexpr const char* NM_IFACE = "org.freedesktop.NetworkManager";
inline constexpr const char* NM_DEVICE_IFACE = "org.freedesktop.NetworkManager.Device";
inline constexpr const char* NM_WIRELESS_IFACE = "org.freedesktop.NetworkManager.Device.Wireless";
inline constexpr const char* NM_SETTINGS_IFACE = "org.freedesktop.NetworkManager.Settings";
inline constexpr const char* NM_SETTINGS_CONN_IFACE = "org.freedesktop.NetworkManager.Settings.Connection";
inline constexpr const char* NM_ACTIVE_CONN_IFACE = "org.freedesktop.NetworkManager.Connection.Active";
inline constexpr const char* NM_ACCESS_POINT_IFACE = "org.freedesktop.NetworkManager.AccessPoint";
inline constexpr std::uint32_t NM_DEVICE_TYPE_WIFI = 2;
// NMDeviceState NM_DEVICE_STATE_ACTIVATED and NMActiveConnectionState ..._ACTIVATED.
inline constexpr std::uint32_t NM_DEVICE_STATE_ACTIVATED = 100;
inline constexpr std::uint32_t NM_ACTIVE_CONNECTION_STATE_ACTIVATED = 2;
// The object path NetworkManager gives for "no object".
inline constexpr const char* NM_NO_OBJECT = "/";

// The calls of NetworkManager's D-Bus API that the WiFi administration makes. Every call fails
// with DbusCallError: an error reply of NetworkManager, no bus, no NetworkManager, a time-out, or
// an answer of another type than NetworkManager documents. Errors never carry argument or reply
// values (settings and secrets hold the passphrase).
class NetworkManager {
 public:
  virtual ~NetworkManager() = default;

  // NetworkManager.GetDevices: the device objects.
  virtual std::vector<std::string> get_devices() = 0;
  // Settings.ListConnections: the saved connections.
  virtual std::vector<std::string> list_connections() = 0;
  // Settings.Connection.GetSettings of a saved connection (without its secrets).
  virtual DbusVardicts get_settings(const std::string& connection) = 0;
  // Settings.Connection.GetSecrets of one settings group ("802-11-wireless-security").
  virtual DbusVardicts get_secrets(const std::string& connection, const std::string& setting) = 0;
  // Settings.AddConnection: the new saved connection.
  virtual std::string add_connection(const DbusVardicts& settings) = 0;
  // NetworkManager.ActivateConnection: the new active connection.
  virtual std::string activate_connection(const std::string& connection, const std::string& device,
                                          const std::string& specific_object) = 0;
  // Settings.Connection.Delete.
  virtual void delete_connection(const std::string& connection) = 0;
  // org.freedesktop.DBus.Properties.Get of an object of NetworkManager: the value, which must have
  // `signature`.
  virtual DbusValue get_property(const std::string& path, const std::string& interface, const std::string& name,
                                 const std::string& signature) = 0;
};

}  // namespace damvex
