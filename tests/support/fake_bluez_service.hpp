#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dbus_connection.hpp"
#include "platform/fake/fake_ble.hpp"
#include "support/dbus_test_bus.hpp"

namespace damvex::testing {

// Where a plug's GATT objects lie below its device object: the service and the two
// characteristics' numbers, and whether another service (Generic Attribute, with a characteristic
// of its own) comes first.
struct BluezPlugLayout {
  int service = 0x000c;
  int command = 0x000d;
  int notify = 0x0010;
  bool other_service = true;
};

// A bluetoothd on the test bus: org.bluez with its ObjectManager at "/", one Adapter1 (Powered,
// SetDiscoveryFilter, StartDiscovery, StopDiscovery), a Device1 per plug (Address, optional Name,
// Alias as BlueZ fills it, RSSI while a discovery hears it, Connected, ServicesResolved, Connect,
// Disconnect) and, while a plug is connected, its GATT service with the characteristics FFF3
// (WriteValue) and FFF4 (StartNotify, StopNotify, Value), numbered as the test chooses.
//
// Behind the objects stands a `FakeBleWorld`: the plugs' frame model, knobs and records are
// those of `FakeSem6000`, reached through a central of the service's own thread. A write is
// answered by the model, whose notifications become changes of FFF4's Value. BlueZ's own ways
// are kept where the client depends on them: RSSI goes when the last discovery stops; a Connect
// that the model lets time out is never answered, until a Disconnect aborts it; an error text of
// the model that begins with an error name ("org.bluez.Error.NotReady ...") is answered as that
// error.
class FakeBluezService {
 public:
  using Layout = BluezPlugLayout;

  explicit FakeBluezService(const DbusTestBus& bus, std::string adapter = "hci0");
  ~FakeBluezService();
  FakeBluezService(const FakeBluezService&) = delete;
  FakeBluezService& operator=(const FakeBluezService&) = delete;

  FakeBleWorld& world() { return world_; }

  // A plug with the factory PIN. Its device object appears when a discovery hears it; a
  // `cached` one stands from the start, without RSSI, as BlueZ keeps a device it knew.
  FakeSem6000& add_plug(const std::string& address, std::optional<std::string> name = "Voltcraft",
                        bool cached = false, Layout layout = Layout());
  std::string device_path(const std::string& address) const;
  // A plug whose advertisements carry its RSSI as a text.
  void send_rssi_as_text(const std::string& address);
  // ServicesResolved comes this long after the Connect's answer.
  void set_resolve_delay(double seconds);

  // The next call of `member` is answered with this error instead.
  void fail_next(const std::string& member, const std::string& error_name, const std::string& message);

  void set_powered(bool on);
  // bluetoothd ends: org.bluez has no owner and its objects are gone, links end.
  void stop_daemon();
  // bluetoothd starts: org.bluez with a new object tree (the GATT numbers move on by 0x10), the
  // cached plugs' devices in it.
  void start_daemon();

  // The calls that reached org.bluez's objects, in order, and the number of those of `member`.
  std::vector<DbusIncoming> received() const;
  int count(const std::string& member) const;

 private:
  struct State;

  FakeBleWorld world_;
  std::string adapter_;
  mutable std::mutex mutex_;
  std::vector<DbusIncoming> received_;
  State* state_ = nullptr;   // the service's thread only
  DbusTestService service_;  // last: its thread ends before the rest goes
};

}  // namespace damvex::testing
