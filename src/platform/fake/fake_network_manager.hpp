#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_manager.hpp"
#include "platform/fake/fake_records.hpp"

namespace damvex {

// An in-memory NetworkManager: WiFi and other devices, access points, saved connections with
// their secrets, active connections and the primary one, as NetworkManager shows them through its
// properties. Activating a connection makes it the device's active connection as the test's
// activation outcome says; deleting a saved connection ends its activation. It refuses a
// passphrase that NetworkManager refuses (under 8 or over 63 characters, unless 64 hexadecimal
// digits). Tests script call errors and may set any property to any value (a bad answer). Safe
// for concurrent callers.
class FakeNetworkManager final : public NetworkManager {
 public:
  // What the next ActivateConnection does to the device (later ones take over as usual).
  struct ActivationOutcome {
    bool takes_over = true;   // false: nothing changes, the previous connection stays active
    bool has_ip4 = true;      // the device gets an IPv4 configuration
    bool primary = true;      // the connection becomes the PrimaryConnection
    std::optional<std::string> access_point_ssid;  // unset: the connection's own SSID
  };
  // How a connection is made active by the test.
  struct Activation {
    std::string device;
    std::optional<std::string> access_point_ssid;  // unset: the connection's own SSID; "": none
    bool has_ip4 = true;
    bool primary = true;
    std::uint32_t device_state = NM_DEVICE_STATE_ACTIVATED;
    std::uint32_t ac_state = NM_ACTIVE_CONNECTION_STATE_ACTIVATED;
  };

  FakeNetworkManager();

  std::vector<std::string> get_devices() override;
  std::vector<std::string> list_connections() override;
  DbusVardicts get_settings(const std::string& connection) override;
  DbusVardicts get_secrets(const std::string& connection, const std::string& setting) override;
  std::string add_connection(const DbusVardicts& settings) override;
  std::string activate_connection(const std::string& connection, const std::string& device,
                                  const std::string& specific_object) override;
  void delete_connection(const std::string& connection) override;
  // An empty `signature` takes a value of any type (for a service that answers on a test bus).
  DbusValue get_property(const std::string& path, const std::string& interface, const std::string& name,
                         const std::string& signature) override;

  // The world. Each returns the new object's path.
  std::string add_device(const std::string& interface, std::uint32_t device_type = NM_DEVICE_TYPE_WIFI);
  std::string add_access_point(const std::string& ssid_bytes);
  // A saved WPA-PSK WiFi connection named `id`; an empty `psk` stores no secret.
  std::string add_wifi_connection(const std::string& id, const std::string& ssid, const std::string& psk,
                                  const std::string& uuid = "");
  // Makes a saved connection active; returns the active connection.
  std::string activate(const std::string& connection, const Activation& how);
  void set_activation_outcome(const ActivationOutcome& outcome);
  // Any property of any object, also one of another type than NetworkManager's (a bad answer);
  // `remove_property` makes it missing.
  void set_property(const std::string& path, const std::string& interface, const std::string& name,
                    const DbusValue& value);
  void remove_property(const std::string& path, const std::string& interface, const std::string& name);
  // Every later call of `call` fails with `error` until it is cleared (nullopt). `call` is a
  // method name ("AddConnection", "Delete") or "Get " plus a property name ("Get Uuid").
  void fail(const std::string& call, std::optional<DbusCallError> error);

  // What was called, in order: the method name, for calls on one object followed by a blank and
  // its path ("Delete /org/freedesktop/NetworkManager/Settings/2"); property reads are left out
  // (the latest `kept_records` at least).
  std::vector<std::string> calls() const;
  // The settings and the secrets of a saved connection as they are stored (empty when none).
  DbusVardicts stored_settings(const std::string& connection) const;
  DbusVardicts stored_secrets(const std::string& connection) const;

 private:
  struct Saved {
    DbusVardicts settings;
    DbusVardicts secrets;
  };
  void record(std::string call);
  void check_failure(const std::string& call) const;
  std::string new_path(const char* kind);
  std::string store_locked(DbusVardicts settings, DbusVardicts secrets);
  std::string activate_locked(const std::string& connection, const Activation& how);
  void deactivate_locked(const std::string& active);
  const Saved& saved_locked(const std::string& connection) const;
  void set_locked(const std::string& path, const std::string& interface, const std::string& name, DbusValue value);
  std::vector<std::string> paths_locked(const std::string& path, const std::string& interface,
                                        const std::string& name) const;

  mutable std::mutex mutex_;
  DbusManagedObjects objects_;
  std::vector<std::string> saved_order_;
  std::map<std::string, Saved> saved_;
  std::map<std::string, int> next_number_;
  ActivationOutcome outcome_;
  std::map<std::string, DbusCallError> failures_;
  std::vector<std::string> calls_;
};

}  // namespace damvex
