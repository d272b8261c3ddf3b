#pragma once

#include <mutex>
#include <string>

#include "platform/dbus_connection.hpp"
#include "platform/network_manager.hpp"

namespace damvex {

// NetworkManager on the system bus (or on the bus at `address`, for tests), through one private
// connection that is made on the first call. Each call waits at most `limit_s` seconds: libdbus's
// own default of 25 s would hold the start and the settings page longer than the device's
// watchdogs allow. Calls from several threads take turns on the one connection.
class LinuxNetworkManager final : public NetworkManager {
 public:
  static constexpr double default_limit_s = 10.0;
  explicit LinuxNetworkManager(double limit_s = default_limit_s);
  LinuxNetworkManager(const std::string& address, double limit_s);

  std::vector<std::string> get_devices() override;
  std::vector<std::string> list_connections() override;
  DbusVardicts get_settings(const std::string& connection) override;
  DbusVardicts get_secrets(const std::string& connection, const std::string& setting) override;
  std::string add_connection(const DbusVardicts& settings) override;
  std::string activate_connection(const std::string& connection, const std::string& device,
                                  const std::string& specific_object) override;
  void delete_connection(const std::string& connection) override;
  DbusValue get_property(const std::string& path, const std::string& interface, const std::string& name,
                         const std::string& signature) override;

 private:
  std::vector<DbusValue> call(const std::string& path, const std::string& interface, const std::string& member,
                              std::vector<DbusValue> args, const std::string& reply_signature);

  std::mutex mutex_;
  DbusConnection bus_;
  double limit_s_;
};

}  // namespace damvex
