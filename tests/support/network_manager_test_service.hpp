#pragma once

#include <mutex>
#include <vector>

#include "platform/dbus_connection.hpp"
#include "platform/fake/fake_network_manager.hpp"
#include "support/dbus_test_bus.hpp"

namespace damvex::testing {

// A NetworkManager on the test bus: the in-memory model answers NetworkManager's methods and
// properties, each exported with its exact D-Bus signature, so that a call of another type is
// refused as the daemon would refuse it. Every call that reached it is kept with its signature and
// arguments. Objects are served at the paths the model makes (up to 16 of each kind).
class NetworkManagerTestService {
 public:
  explicit NetworkManagerTestService(const DbusTestBus& bus);

  FakeNetworkManager& model() { return model_; }
  std::vector<DbusIncoming> received() const;
  // The last call of `member`; fails the test when none came.
  DbusIncoming last(const std::string& member) const;

 private:
  DbusMethod method(std::string in, std::string out, std::function<std::vector<DbusValue>(const DbusIncoming&)> answer);

  FakeNetworkManager model_;
  mutable std::mutex mutex_;
  std::vector<DbusIncoming> received_;
  DbusTestService service_;  // last: its thread ends before the model goes
};

}  // namespace damvex::testing
