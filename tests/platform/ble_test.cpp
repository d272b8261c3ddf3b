#include "platform/ble.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fake/fake_ble.hpp"
#include "platform/linux/linux_ble.hpp"
#include "support/temp_root.hpp"

// The fake centrals: who gets a callback, when and on which thread, how the world is shared and
// what the adapter's states do to a central.

namespace damvex {
namespace {

const std::string command_uuid = "0000fff3-0000-1000-8000-00805f9b34fb";
const std::string notify_uuid = "0000fff4-0000-1000-8000-00805f9b34fb";
// Frames as the plug's documentation gives them.
const BleBytes measure_frame{0x0F, 0x05, 0x04, 0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF};
const BleBytes switch_on_frame{0x0F, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x05, 0xFF, 0xFF};
// Authenticate with 7391: 17 00 00 07 03 09 01 00 00 00 00, checksum 1 + 0x2B.
const BleBytes auth_7391_frame{0x0F, 0x0C, 0x17, 0x00, 0x00, 0x07, 0x03, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0xFF, 0xFF};

class FakeBleTest : public testing::RootTest {
 protected:
  // A connected, subscribed client of the plug on `central`, whose callbacks land in `heard`.
  struct Heard {
    std::vector<BleBytes> chunks;
    std::vector<std::thread::id> chunk_threads;
    int disconnects = 0;
    std::vector<std::thread::id> disconnect_threads;
  };
  static std::shared_ptr<BleClient> linked_client(BleCentral& central, const std::string& address, Heard& heard,
                                                  CancelToken& token) {
    const std::optional<BleDevice> device = central.find_device(address, 1.0, token);
    EXPECT_TRUE(device);
    std::shared_ptr<BleClient> client = central.make_client(*device, [&heard](BleClient&) {
      ++heard.disconnects;
      heard.disconnect_threads.push_back(std::this_thread::get_id());
    });
    client->connect(5.0, token);
    client->subscribe(notify_uuid,
                      [&heard](const std::string&, std::span<const std::uint8_t> data) {
                        heard.chunks.emplace_back(data.begin(), data.end());
                        heard.chunk_threads.push_back(std::this_thread::get_id());
                      },
                      token);
    return client;
  }

  double now() { return root.clock().monotonic(); }

  FakeSem6000& plug = root.ble().add_plug("aa:bb:cc:dd:ee:01");
  CancelToken token;
};

// Nothing is delivered behind the owner's back: a notification and a disconnect wait for its
// pump, which waits no longer than asked and returns once something was delivered.
TEST_F(FakeBleTest, CallbacksRunOnlyInsidePumpOnTheOwningThread) {
  std::vector<std::string> violations;
  root.ble().set_violation_handler([&violations](const std::string& what) { violations.push_back(what); });
  const std::unique_ptr<BleCentral> central = root.ble().open_central("hci0");
  Heard heard;
  const std::shared_ptr<BleClient> client = linked_client(*central, plug.address(), heard, token);

  client->write_without_response(command_uuid, measure_frame, token);
  EXPECT_TRUE(heard.chunks.empty());
  // Another thread cannot pump the central: the call fails and leaves the notification queued.
  std::thread([&central] { EXPECT_THROW(central->pump(0.0), std::logic_error); }).join();
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("pump from a thread that did not open the central"), std::string::npos);
  EXPECT_TRUE(heard.chunks.empty());
  central->pump(0.0);
  ASSERT_EQ(heard.chunks.size(), 1u);
  EXPECT_EQ(heard.chunks[0].size(), 19u);  // 0F 0F, 14 bytes of reply, checksum, FF FF
  EXPECT_EQ(heard.chunk_threads[0], std::this_thread::get_id());

  // A late answer: a pump that waits less sees nothing, one that waits longer returns on arrival.
  plug.change([](FakeSem6000::Model& m) { m.chunk_delay_s = 0.5; });
  const double written = now();
  client->write_without_response(command_uuid, measure_frame, token);
  central->pump(0.2);
  EXPECT_EQ(heard.chunks.size(), 1u);
  EXPECT_NEAR(now() - written, 0.2, 1e-6);
  central->pump(5.0);
  EXPECT_EQ(heard.chunks.size(), 2u);
  EXPECT_NEAR(now() - written, 0.5, 1e-6);

  plug.drop_links();
  EXPECT_FALSE(client->is_connected());
  EXPECT_EQ(heard.disconnects, 0);
  central->pump(0.0);
  EXPECT_EQ(heard.disconnects, 1);
  EXPECT_EQ(heard.disconnect_threads[0], std::this_thread::get_id());
  EXPECT_EQ(violations.size(), 1u);
}

// Another thread's central reaches the same plugs; each thread keeps to its own central.
TEST_F(FakeBleTest, ACentralOnASecondThreadSharesTheWorld) {
  const std::unique_ptr<BleCentral> central = root.ble().open_central("hci0");
  Heard heard;
  const std::shared_ptr<BleClient> client = linked_client(*central, plug.address(), heard, token);
  std::vector<std::pair<std::string, bool>> relay_changes;
  root.ble().set_relay_observer(
      [&relay_changes](const std::string& address, bool on) { relay_changes.emplace_back(address, on); });

  Heard other;
  std::thread([this, &other] {
    CancelToken own;
    const std::unique_ptr<BleCentral> second = root.ble().open_central("hci0");
    const std::shared_ptr<BleClient> c = linked_client(*second, "AA:BB:CC:DD:EE:01", other, own);
    c->write_without_response(command_uuid, auth_7391_frame, own);
    c->write_without_response(command_uuid, switch_on_frame, own);
    second->pump(0.0);
    second->pump(0.0);
    c->disconnect(own);
    second->pump(0.0);
  }).join();

  EXPECT_EQ(other.chunks, (std::vector<BleBytes>{{0x0F, 0x06, 0x17, 0x00, 0x00, 0x00, 0x00, 0x18, 0xFF, 0xFF},
                                                 {0x0F, 0x04, 0x03, 0x00, 0x00, 0x04, 0xFF, 0xFF}}));
  EXPECT_EQ(other.disconnects, 1);
  EXPECT_TRUE(heard.chunks.empty());
  EXPECT_EQ(relay_changes, (std::vector<std::pair<std::string, bool>>{{"AA:BB:CC:DD:EE:01", true}}));
  EXPECT_TRUE(plug.model().relay);
  // The first thread's link is not authenticated by the second's.
  client->write_without_response(command_uuid, measure_frame, token);
  central->pump(0.0);
  ASSERT_EQ(heard.chunks.size(), 1u);
  EXPECT_EQ(heard.chunks[0][4], 0x01);  // relay on
  const FakeSem6000::Records r = plug.records();
  EXPECT_EQ(r.max_connected, 2);
  EXPECT_EQ(r.connected, 1);
  EXPECT_EQ(root.ble().centrals_opened(), 2);
}

// What the adapter's states do to new and open centrals and their links.
TEST_F(FakeBleTest, AdapterStates) {
  EXPECT_THROW(root.ble().open_central("hci1"), BleAdapterUnavailable);
  std::unique_ptr<BleCentral> central = root.ble().open_central("hci0");
  Heard heard;
  std::shared_ptr<BleClient> client = linked_client(*central, plug.address(), heard, token);

  // Switched off: calls fail with a text that says so, links drop, the central stays usable.
  root.ble().set_adapter(FakeBleWorld::Adapter::not_powered);
  try {
    central->find_device(plug.address(), 1.0, token);
    ADD_FAILURE() << "found while switched off";
  } catch (const BleAdapterUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("not powered"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(central->lost());
  central->pump(0.0);
  EXPECT_EQ(heard.disconnects, 1);
  root.ble().set_adapter(FakeBleWorld::Adapter::available);
  client = linked_client(*central, plug.address(), heard, token);
  EXPECT_TRUE(client->is_connected());

  // Gone: the open central is lost for good, a new one is refused until the adapter is back.
  root.ble().set_adapter(FakeBleWorld::Adapter::unavailable);
  EXPECT_TRUE(central->lost());
  EXPECT_THROW(root.ble().open_central("hci0"), BleAdapterUnavailable);
  EXPECT_THROW(central->find_device(plug.address(), 1.0, token), BleAdapterUnavailable);
  EXPECT_THROW(client->write_without_response(command_uuid, measure_frame, token), BleAdapterUnavailable);
  central->pump(0.0);  // raises nothing of its own
  EXPECT_EQ(heard.disconnects, 2);
  root.ble().set_adapter(FakeBleWorld::Adapter::available);
  EXPECT_TRUE(central->lost());
  EXPECT_THROW(central->find_device(plug.address(), 1.0, token), BleAdapterUnavailable);
  client.reset();
  central = root.ble().open_central("hci0");
  client = linked_client(*central, plug.address(), heard, token);
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(root.ble().centrals_opened(), 2);

  // On the device: without a bus to reach bluetoothd there is no usable adapter either.
  LinuxBle linux_ble("unix:path=" + root.path("/run/no-bus-here"));
  const std::unique_ptr<BleCentral> linux_central = linux_ble.open_central("hci0");
  EXPECT_THROW(linux_central->find_device(plug.address(), 1.0, token), BleAdapterUnavailable);
}

// The scan hears what advertises, with what it advertises; find waits for a late plug up to its
// limit.
TEST_F(FakeBleTest, ScanAndFindHearOnlyAdvertisingPlugs) {
  const double start = now();
  root.ble().add_plug("AA:BB:CC:DD:EE:02", std::nullopt).change([start](FakeSem6000::Model& m) {
    m.advertises_from = start + 2.5;
    m.rssi = -80;
  });
  root.ble().add_plug("AA:BB:CC:DD:EE:03").change([](FakeSem6000::Model& m) { m.advertising = false; });
  const std::unique_ptr<BleCentral> central = root.ble().open_central("hci0");

  std::vector<std::pair<double, BleAdvertisement>> heard;
  central->start_scan([&](const BleAdvertisement& a) { heard.emplace_back(now() - start, a); }, token);
  while (now() < start + 3.0) {
    central->pump(start + 3.0 - now());
  }
  central->stop_scan(token);
  central->pump(5.0);
  ASSERT_EQ(heard.size(), 5u);  // 01 at 0, 1, 2 and 3 (not heard after the stop), 02 at 2.5
  EXPECT_EQ(heard[0].second.address, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(heard[0].second.name, "Voltcraft");
  EXPECT_EQ(heard[0].second.local_name, "Voltcraft");
  EXPECT_EQ(heard[0].second.rssi, -60);
  std::vector<double> times;
  for (const auto& [t, a] : heard) {
    times.push_back(t);
    if (a.address == "AA:BB:CC:DD:EE:02") {
      EXPECT_NEAR(t, 2.5, 1e-6);
      EXPECT_EQ(a.name, std::nullopt);
      EXPECT_EQ(a.rssi, -80);
    }
  }
  const std::vector<double> expected{0.0, 1.0, 2.0, 2.5, 3.0};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(times[i], expected[i], 1e-6) << i;
  }

  const double before = now();
  EXPECT_EQ(central->find_device("aa:bb:cc:dd:ee:03", 4.0, token), std::nullopt);
  EXPECT_NEAR(now() - before, 4.0, 1e-6);
  root.ble().plug("AA:BB:CC:DD:EE:03")->change([&](FakeSem6000::Model& m) {
    m.advertising = true;
    m.advertises_from = now() + 1.5;
  });
  const double late = now();
  const std::optional<BleDevice> found = central->find_device("aa:bb:cc:dd:ee:03", 4.0, token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, "AA:BB:CC:DD:EE:03");
  EXPECT_NEAR(now() - late, 1.5, 1e-6);
}

// How a connection attempt ends, on the clock and by error kind.
TEST_F(FakeBleTest, ConnectOutcomes) {
  struct Case {
    const char* name;
    std::function<void(FakeSem6000::Model&)> knob;
    bool cancelled;
    const char* error;  // empty: connected
    double takes;
  };
  const std::vector<Case> cases = {
      {"ok", [](auto&) {}, false, "", 0.0},
      {"slow but in time", [](auto& m) { m.connect_delay_s = 2.0; }, false, "", 2.0},
      {"time-out", [](auto& m) { m.connect = FakeSem6000::Connect::time_out; }, false, "timed out", 5.0},
      {"slower than the limit", [](auto& m) { m.connect_delay_s = 7.0; }, false, "timed out", 5.0},
      {"client error", [](auto& m) {
         m.connect = FakeSem6000::Connect::client_error;
         m.connect_error = "le-connection-abort-by-local";
       }, false, "le-connection-abort-by-local", 0.0},
      {"cancelled", [](auto&) {}, true, "cancelled", 0.0},
  };
  const std::unique_ptr<BleCentral> central = root.ble().open_central("hci0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plug.change([&c](FakeSem6000::Model& m) {
      m = FakeSem6000::Model();
      c.knob(m);
    });
    CancelToken own;
    if (c.cancelled) {
      own.cancel();
    }
    const std::shared_ptr<BleClient> client = central->make_client(*central->find_device(plug.address(), 1.0, token));
    const double before = now();
    std::string error;
    try {
      client->connect(5.0, own);
    } catch (const OperationTimedOut& e) {
      error = std::string("timed out: ") + e.what();
    } catch (const OperationCancelled& e) {
      error = std::string("cancelled: ") + e.what();
    } catch (const BleClientError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(client->is_connected(), std::string(c.error).empty());
    EXPECT_NEAR(now() - before, c.takes, 1e-6);
    client->disconnect(token);
  }

  // A burst: each attempt sees its disconnects, one apart from the next by the interval.
  plug.change([](FakeSem6000::Model& m) {
    m = FakeSem6000::Model();
    m.disconnect_burst = 3;
  });
  std::vector<double> at;
  const std::shared_ptr<BleClient> client = central->make_client(
      *central->find_device(plug.address(), 1.0, token), [&](BleClient&) { at.push_back(now()); });
  const double before = now();
  client->connect(5.0, token);
  while (at.size() < 3) {
    central->pump(5.0);
  }
  EXPECT_NEAR(at[0] - before, 0.2, 1e-6);
  EXPECT_NEAR(at[2] - before, 0.6, 1e-6);
}

}  // namespace
}  // namespace damvex
