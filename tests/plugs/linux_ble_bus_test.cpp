// The Linux Bluetooth client over BlueZ's D-Bus API on a private bus: the plug operations against
// the fake org.bluez (whose plugs are the fake world's frame model), and the adapter, device and
// connect calls against python3-dbusmock's bluez5 template as a model of the daemon written by
// others.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_ble.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/sem6000_connection.hpp"
#include "plugs/sem6000_fixture.hpp"
#include "plugs/sem6000_operations.hpp"
#include "support/dbus_test_bus.hpp"
#include "support/fake_bluez_service.hpp"
#include "support/lifecycle_fixture.hpp"
#include "support/server_process.hpp"

namespace damvex::testing {
namespace {

using V = DbusValue;

constexpr const char* pin = plug_pin;
constexpr const char* other_pin = new_pin;
// Short limits keep the real-time waits of the failing cases short.
constexpr double scan_s = 1.0;
constexpr double connect_s = 1.5;
// Scheduling slack of a loaded test machine.
constexpr double slack_s = 0.75;

// The Linux client in place of the fake world, on a private bus; operations run on the test's
// thread with a central of its own, as a PIN change runs them.
class LinuxBleBusTest : public LifecycleTest {
 protected:
  LinuxBleBusTest() {
    ble_stop_event.clear();
    root.runner().on("iwconfig", {.out = iwconfig_output});
    root.fake().use_ble(&client);
  }
  ~LinuxBleBusTest() override { root.fake().use_ble(nullptr); }

  double now() const { return platform().clock.monotonic(); }
  std::string log_since(std::size_t from) const {
    const std::string log = verbose();
    return from < log.size() ? log.substr(from) : std::string();
  }
  static bool holds(const std::string& log, std::string_view line) {
    return log.find(fold_verbose(line)) != std::string::npos;
  }

  DbusTestBus bus{root};
  LinuxBle client{bus.address()};
};

class FakeBluezTest : public LinuxBleBusTest {
 protected:
  // The PINs cross the bus in every write: no log shows one.
  void TearDown() override {
    for (const char* log : {"/var/www/html/verbose.log", "/var/www/html/bootlog.log", "/var/www/html/damvex_err.log"}) {
      const std::string text = root.read(log);
      for (const char* p : {pin, other_pin, wrong_pin}) {
        const std::optional<std::string> line = testing::line_showing_pin(text, p);
        EXPECT_FALSE(line) << log << " shows a PIN (" << p << "): " << line.value_or("");
      }
    }
  }

  FakeSem6000& add_plug(const std::string& address, const std::function<void(FakeSem6000::Model&)>& edit = {},
                        bool cached = false, FakeBluezService::Layout layout = {}) {
    FakeSem6000& plug = bluez.add_plug(address, "Voltcraft", cached, layout);
    plug.change([&](FakeSem6000::Model& m) {
      m.pin = pin;
      if (edit) {
        edit(m);
      }
    });
    return plug;
  }
  static void expect_closed(const FakeSem6000& plug) { expect_links_closed(plug); }
  std::vector<DbusIncoming> calls_of(const std::string& member) const {
    std::vector<DbusIncoming> out;
    for (const DbusIncoming& c : bluez.received()) {
      if (c.member == member) {
        out.push_back(c);
      }
    }
    return out;
  }
  int setup_code(const std::string& address) {
    Sem6000Connection c = _connect_and_auth_async(ctx, address, pin, scan_s, connect_s);
    sem6000_disconnect(c.client.get());
    slot.drain();
    return c.code;
  }

  FakeBluezService bluez{bus};
  BleCentralSlot slot;
  CancelToken token{[] { return ble_stop_event.is_set(); }};
  BleContext ctx{token, "test", &slot};
};

TEST_F(FakeBluezTest, AnEnergyReadEndToEnd) {
  // The plug's own service lies behind another one, at numbers of the test's choosing, and its
  // 19-byte measurement frame comes in three notifications.
  const std::string address = "A4:C1:38:00:00:01";
  FakeSem6000& plug = add_plug(
      address,
      [](FakeSem6000::Model& m) {
        m.relay = true;
        m.milliwatt = 12500;
        m.chunk_sizes = {4, 4};
      },
      false, {.service = 0x0029, .command = 0x002a, .notify = 0x002e, .other_service = true});
  const std::size_t from = verbose().size();
  EXPECT_EQ(_energymeter_async(ctx, address, pin), (Sem6000Energy{12, true, BLE_OK}));
  slot.drain();
  expect_closed(plug);
  EXPECT_EQ(plug.records().frames.size(), 1U);
  EXPECT_EQ(plug.records().frames[0].size(), 2U);  // authenticate, measure

  const std::string path = bluez.device_path(address);
  std::vector<std::string> members;
  for (const DbusIncoming& c : bluez.received()) {
    members.push_back(c.member);
  }
  EXPECT_EQ(members, (std::vector<std::string>{"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery", "Connect",
                                               "StartNotify", "WriteValue", "StopNotify", "StartNotify", "WriteValue",
                                               "StopNotify", "Disconnect"}));
  const DbusIncoming filter = calls_of("SetDiscoveryFilter").at(0);
  EXPECT_EQ(vardict_of(filter.args.at(0)),
            (DbusVardict{{"Transport", V::string("le")}, {"DuplicateData", V::boolean(true)}}));
  for (const DbusIncoming& write : calls_of("WriteValue")) {
    EXPECT_EQ(write.path, path + "/service0029/char002a");
    EXPECT_EQ(vardict_of(write.args.at(1)), (DbusVardict{{"type", V::string("command")}}));
  }
  EXPECT_EQ(calls_of("StartNotify").at(0).path, path + "/service0029/char002e");
  EXPECT_EQ(calls_of("Connect").at(0).path, path);

  // Three notifications of the measurement, each named by the characteristic's path.
  const std::string log = log_since(from);
  const std::string chunk = "NOTIFY chunk (sender=" + path + "/service0029/char002e, len=";
  EXPECT_TRUE(holds(log, chunk + "4, buffer_len=4)"));
  EXPECT_TRUE(holds(log, chunk + "4, buffer_len=8)"));
  EXPECT_TRUE(holds(log, chunk + "11, buffer_len=19)"));
}

// The switch with its read-back, the status read, the reachability check and the PIN reset, as
// the operations run them on the fake world.
TEST_F(FakeBluezTest, TheOtherPlugOperationsRunUnchanged) {
  const std::string address = "A4:C1:38:00:00:0D";
  FakeSem6000& plug = add_plug(address, [](FakeSem6000::Model& m) { m.milliwatt = 5000; });
  EXPECT_EQ(_set_onoff_verified_async(ctx, address, pin, true), (Sem6000Switch{true, BLE_OK}));
  EXPECT_TRUE(plug.model().relay);
  EXPECT_EQ(_ble_device_status_async(ctx, address, pin), (Sem6000Status{true, false, false}));
  EXPECT_EQ(_set_onoff_verified_async(ctx, address, wrong_pin, false), (Sem6000Switch{false, BLE_AUTH_FAILED}));
  EXPECT_TRUE(plug.model().relay);
  EXPECT_EQ(_check_sem6000_async(ctx, address, pin), BLE_OK);
  EXPECT_EQ(_reset_pin_async(ctx, address), BLE_OK);
  EXPECT_EQ(plug.model().pin, plug.model().factory_pin);
  EXPECT_EQ(_check_sem6000_async(ctx, address, pin), BLE_AUTH_FAILED);
  slot.drain();
  expect_closed(plug);
}

// A stop that BlueZ refused leaves the session standing: the next start finds it there and goes
// on with it.
TEST_F(FakeBluezTest, ASessionLeftStandingIsTakenUpAgain) {
  const std::string address = "A4:C1:38:00:00:0E";
  FakeSem6000& plug = add_plug(address, [](FakeSem6000::Model& m) {
    m.relay = true;
    m.milliwatt = 3000;
  });
  bluez.fail_next("StopDiscovery", "org.bluez.Error.Failed", "No discovery started");
  bluez.fail_next("StopNotify", "org.bluez.Error.Failed", "Operation failed");
  EXPECT_EQ(_energymeter_async(ctx, address, pin), (Sem6000Energy{3, true, BLE_OK}));
  EXPECT_EQ(_energymeter_async(ctx, address, pin), (Sem6000Energy{3, true, BLE_OK}));
  slot.drain();
  expect_closed(plug);
}

// An address that no advertising plug has: 20, with no D-Bus error on the way.
TEST_F(FakeBluezTest, WhatDoesNotAdvertiseNowIsNotFound) {
  add_plug("A4:C1:38:00:00:02", {}, true);  // cached by BlueZ, silent
  for (const std::string address : {"A4:C1:38:00:00:02", "AA:BB", "A4:C1:38:00:00:03\nX"}) {
    SCOPED_TRACE(address);
    const std::size_t from = verbose().size();
    EXPECT_EQ(setup_code(address), BLE_DEVICE_NOT_FOUND);
    const std::string log = log_since(from);
    EXPECT_FALSE(holds(log, "exception")) << log;
    EXPECT_FALSE(holds(log, "org.freedesktop.DBus.Error")) << log;
  }
  EXPECT_EQ(bluez.count("Connect"), 0);
  EXPECT_EQ(bluez.count("StartDiscovery"), bluez.count("StopDiscovery"));
}

TEST_F(FakeBluezTest, AConnectThatIsNeverAnsweredEndsAtItsLimitAndIsAborted) {
  const std::string address = "A4:C1:38:00:00:04";
  FakeSem6000& plug = add_plug(address, [](FakeSem6000::Model& m) { m.connect = FakeSem6000::Connect::time_out; });
  const std::size_t from = verbose().size();
  const double start = now();
  EXPECT_EQ(setup_code(address), BLE_COMM_ERROR);
  const double took = now() - start;
  EXPECT_GE(took, connect_s);
  EXPECT_LT(took, scan_s + connect_s + slack_s);
  const std::vector<std::string> order = [&] {
    std::vector<std::string> m;
    for (const DbusIncoming& c : bluez.received()) {
      if (c.member == "Connect" || c.member == "Disconnect") {
        m.push_back(c.member);
      }
    }
    return m;
  }();
  EXPECT_EQ(order, (std::vector<std::string>{"Connect", "Disconnect"}));
  EXPECT_TRUE(holds(log_since(from), "connect TIMEOUT A4:C1:38:00:00:04"));
  expect_closed(plug);
}

// The adapter's troubles that start the stage-2 repair, and how each reads.
TEST_F(FakeBluezTest, RepairTriggers) {
  testing::script_bluetooth_adapter(root);
  const std::string address = "A4:C1:38:00:00:05";
  add_plug(address, [](FakeSem6000::Model& m) {
    m.connect = FakeSem6000::Connect::client_error;
    m.connect_error = "org.bluez.Error.NotReady Resource Not Ready";
  });
  std::size_t from = verbose().size();
  EXPECT_EQ(setup_code(address), BLE_COMM_ERROR);
  await_started_threads();
  std::string log = log_since(from);
  EXPECT_TRUE(holds(log, "not powered")) << log;
  EXPECT_TRUE(holds(log, "Kritischer Zustand (Power/Sturm). Starte ble_recover (Stage 2)...")) << log;
  EXPECT_TRUE(holds(log, "ble_recover start (iface=hci0, max_stage=2")) << log;

  // Switched off, and then without bluetoothd: no usable adapter at the scan.
  bluez.set_powered(false);
  try {
    slot.central().find_device(address, scan_s, token);
    ADD_FAILURE() << "found";
  } catch (const BleAdapterUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("not powered"), std::string::npos) << e.what();
  }
  bluez.set_powered(true);
  bluez.stop_daemon();
  try {
    slot.central().find_device(address, scan_s, token);
    ADD_FAILURE() << "found";
  } catch (const BleAdapterUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("no usable adapter"), std::string::npos) << e.what();
  }
  from = verbose().size();
  EXPECT_EQ(setup_code(address), BLE_COMM_ERROR);
  await_started_threads();
  log = log_since(from);
  EXPECT_TRUE(holds(log, "ADAPTER ERROR beim Scan. Starte ble_recover (Stage 2)...")) << log;
  EXPECT_TRUE(holds(log, "ble_recover start (iface=hci0, max_stage=2")) << log;
}

TEST_F(FakeBluezTest, ABluetoothdRestartBetweenTwoOperationsCostsNothing) {
  const std::string address = "A4:C1:38:00:00:06";
  FakeSem6000& plug = add_plug(address, [](FakeSem6000::Model& m) {
    m.relay = true;
    m.milliwatt = 40000;
  });
  EXPECT_EQ(_energymeter_async(ctx, address, pin), (Sem6000Energy{40, true, BLE_OK}));
  bluez.stop_daemon();
  bluez.start_daemon();
  const std::size_t from = verbose().size();
  EXPECT_EQ(_energymeter_async(ctx, address, pin), (Sem6000Energy{40, true, BLE_OK}));
  slot.drain();
  // The new tree's numbers were found afresh.
  EXPECT_TRUE(holds(log_since(from), "sender=" + bluez.device_path(address) + "/service001c/char0020"));
  expect_closed(plug);
}

TEST_F(FakeBluezTest, AStopDuringAnExchangeStillEndsTheNotificationsAndTheLink) {
  const std::string address = "A4:C1:38:00:00:07";
  FakeSem6000& plug = add_plug(address, [](FakeSem6000::Model& m) { m.chunk_delay_s = 3.0; });
  // The stop comes once the authentication's exchange waits for its reply.
  std::jthread stopper([this] {
    const double until = now() + 20;
    while (bluez.count("WriteValue") == 0 && now() < until) {
      platform().clock.sleep(0.05);
    }
    platform().clock.sleep(0.3);
    ble_stop_event.set();
  });
  const Sem6000Energy energy = _energymeter_async(ctx, address, pin);
  stopper.join();
  EXPECT_EQ(energy, (Sem6000Energy{0, false, BLE_CANCELLED}));
  slot.drain();
  EXPECT_EQ(bluez.count("StartNotify"), 1);
  EXPECT_EQ(bluez.count("StopNotify"), 1);
  EXPECT_EQ(bluez.count("Disconnect"), 1);
  expect_closed(plug);
}

// A scan hears names as the devices give them (never BlueZ's alias), and takes an RSSI of
// another type for nothing, with one line, while it goes on.
TEST_F(FakeBluezTest, AScanTakesOnlyWhatComesWithItsType) {
  add_plug("A4:C1:38:00:00:08");
  bluez.send_rssi_as_text("A4:C1:38:00:00:08");
  bluez.add_plug("A4:C1:38:00:00:09", std::nullopt);
  add_plug("A4:C1:38:00:00:0A");
  const std::size_t from = verbose().size();
  const std::vector<BleDeviceInfo> heard = _scan_async(ctx, 2.0);
  std::vector<std::pair<std::string, std::string>> got;
  for (const BleDeviceInfo& d : heard) {
    got.emplace_back(d.address, d.name);
    EXPECT_EQ(d.rssi, -60) << d.address;
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"A4:C1:38:00:00:09", "(unknown)"},
                                                                   {"A4:C1:38:00:00:0A", "Voltcraft"}}));
  const std::string log = log_since(from);
  EXPECT_TRUE(holds(log, bluez.device_path("A4:C1:38:00:00:08") + ": property RSSI of an unexpected type ignored"))
      << log;
  EXPECT_EQ(bluez.count("StartDiscovery"), bluez.count("StopDiscovery"));
}

// The BLE loop's thread and a PIN change's thread each on a connection of their own, their
// set-up phases kept apart by the phase lock.
TEST_F(FakeBluezTest, TheLoopThreadAndAPinChangeThreadWorkAtOnce) {
  FakeSem6000& measured = add_plug("A4:C1:38:00:00:0B", [](FakeSem6000::Model& m) {
    m.relay = true;
    m.milliwatt = 7000;
  });
  FakeSem6000& changed = add_plug("A4:C1:38:00:00:0C");
  BleLoop loop(ble_stop_event);
  std::vector<Sem6000Energy> readings;
  std::jthread worker([&] {
    for (int i = 0; i < 3; ++i) {
      readings.push_back(loop.run_ble(
          [](BleContext& c) { return _energymeter_async(c, "A4:C1:38:00:00:0B", pin); }, 20.0, "energy"));
    }
  });
  EXPECT_EQ(_change_pin_try_async(ctx, changed.address(), pin, other_pin), BLE_OK);
  EXPECT_EQ(_ble_device_status_async(ctx, changed.address(), other_pin), (Sem6000Status{false, true, false}));
  worker.join();
  EXPECT_TRUE(loop.stop(8.0));
  slot.drain();
  EXPECT_EQ(readings, std::vector<Sem6000Energy>(3, Sem6000Energy{7, true, BLE_OK}));
  EXPECT_EQ(changed.model().pin, other_pin);
  expect_closed(measured);
  expect_closed(changed);
}

// python3-dbusmock's bluez5 template on the test bus, set up through its Mock interface.
class Bluez5TemplateTest : public LinuxBleBusTest {
 protected:
  Bluez5TemplateTest()
      : mock({"/bin/sh", "-c", "echo started; exec env DBUS_SYSTEM_BUS_ADDRESS=\"$0\" /usr/bin/python3 -m dbusmock "
                               "--system --template bluez5",
              bus.address()}) {
    const double until = now() + 20;
    while (control.name_owner("org.bluez", 5).empty() && now() < until) {
      control.pump(0.1);
    }
  }
  ~Bluez5TemplateTest() override { central.reset(); }

  std::vector<V> mock_call(const std::string& path, const std::string& member, std::vector<V> args,
                           const std::string& reply) {
    return control.call({.destination = "org.bluez",
                         .path = path,
                         .interface = member.starts_with("Add") ? "org.bluez.Mock" : "org.freedesktop.DBus.Mock",
                         .member = member,
                         .args = std::move(args),
                         .reply_signature = reply},
                        10);
  }
  // The methods the template saw called on `path`, in order.
  std::vector<std::string> calls_on(const std::string& path) {
    std::vector<std::string> out;
    const std::vector<V> reply = mock_call(path, "GetCalls", {}, "a(tsav)");
    for (const V& call : reply[0].items()) {
      out.push_back(call.fields()[1].as_string());
    }
    return out;
  }

  ServerProcess mock;
  DbusConnection control{bus.address()};
  std::unique_ptr<BleCentral> central;
  CancelToken token;
};

TEST_F(Bluez5TemplateTest, TheAdapterADeviceAndItsLinkAsTheTemplateServesThem) {
  const std::string adapter = mock_call("/", "AddAdapter", {V::string("hci0"), V::string("damvex")}, "s")[0].as_string();
  const std::string device =
      mock_call("/", "AddDevice", {V::string("hci0"), V::string("AA:BB:CC:DD:EE:01"), V::string("Plug")}, "s")[0]
          .as_string();
  // The template never resolves services itself.
  mock_call(device, "UpdateProperties",
            {V::string("org.bluez.Device1"), to_dbus(DbusVardict{{"ServicesResolved", V::boolean(true)}})}, "");

  central = client.open_central("hci0");
  const std::optional<BleDevice> found = central->find_device("aa:bb:cc:dd:ee:01", 2.0, token);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->handle, device);
  EXPECT_EQ(found->name, "Plug");
  EXPECT_FALSE(central->find_device("AA:BB:CC:DD:EE:02", 0.5, token).has_value());
  const std::vector<std::string> adapter_calls = calls_on(adapter);
  EXPECT_EQ(std::count(adapter_calls.begin(), adapter_calls.end(), "StartDiscovery"), 2);
  EXPECT_EQ(std::count(adapter_calls.begin(), adapter_calls.end(), "StopDiscovery"), 2);

  const std::shared_ptr<BleClient> link = central->make_client(*found);
  link->connect(2.0, token);
  EXPECT_TRUE(link->is_connected());
  link->disconnect(token);
  EXPECT_FALSE(link->is_connected());
  EXPECT_EQ(calls_on(device), (std::vector<std::string>{"Connect", "Disconnect"}));

  // Another adapter name is no usable adapter.
  std::unique_ptr<BleCentral> other = client.open_central("hci1");
  EXPECT_THROW(other->find_device("AA:BB:CC:DD:EE:01", 0.5, token), BleAdapterUnavailable);
}

}  // namespace
}  // namespace damvex::testing
