// The Linux NetworkManager client on a private bus: against the fake service with NetworkManager's
// exact signatures, and against python3-dbusmock's networkmanager template as a model of the
// daemon written by others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/settings/settings.hpp"
#include "network/wifi_administration.hpp"
#include "platform/linux/linux_network_manager.hpp"
#include "platform/platform.hpp"
#include "support/dbus_test_bus.hpp"
#include "support/network_manager_test_service.hpp"
#include "support/server_process.hpp"

namespace damvex::testing {
namespace {

using V = DbusValue;

// The device's limit is 10 s; the tests wait half a second.
constexpr double limit_s = 0.5;
// Scheduling slack of a loaded test machine on top of the layer's one slice.
constexpr double slack_s = 0.25;

// Looks up one value in an a{sa{sv}} argument: the outer entries are the groups, the inner ones
// their keys, and inner() takes the value out of its variant. A missing key is recorded as a
// failure without ending the test, so a table of expectations is still checked to its end.
const DbusValue& member_of(const DbusValue& settings, const std::string& group, const std::string& key) {
  for (const DbusDictEntry& g : settings.entries()) {
    if (g.key.as_string() == group) {
      for (const DbusDictEntry& k : g.value.entries()) {
        if (k.key.as_string() == key) {
          return k.value.inner();
        }
      }
    }
  }
  // Static, because the function returns a reference that has to stay valid after the return.
  static const DbusValue none;
  ADD_FAILURE() << "no " << group << "." << key;
  return none;
}

class NetworkManagerBusTest : public RootTest {
 protected:
  NetworkManagerBusTest() {
    // The constructor body runs after the members below are built, so the platform is handed a
    // finished client. From here on the free functions such as get_wifi_credentials reach the
    // private bus.
    root.fake().use_network_manager(&client);
    change_settings([](Settings& s) {
      s.wlan_ssid = "";
      s.wlan_psk = "";
    });
  }
  // Takes the client back out of the platform before the members are destroyed; root belongs to
  // the base class and outlives them, and would otherwise keep a dangling pointer.
  ~NetworkManagerBusTest() override { root.fake().use_network_manager(nullptr); }

  // Must stay ahead of the client, whose initializer asks the bus for its address. Members are
  // destroyed in reverse, so the client goes before its bus.
  DbusTestBus bus{root};
  LinuxNetworkManager client{bus.address(), limit_s};
};

class FakeServiceTest : public NetworkManagerBusTest {
 protected:
  NetworkManagerTestService service{bus};
  // Refers into the service, so it has to be declared after it. Tests set up devices and
  // connections through the model and read the received calls from the service.
  FakeNetworkManager& model = service.model();
};

TEST_F(FakeServiceTest, TheConnectionSettingsTravelWithNetworkManagersTypes) {
  // The wired device comes first, so a client that simply took the first device would fail the
  // check of the activated path below.
  model.add_device("eth0", 1);
  const std::string device = model.add_device("wlan0");
  // Shares only the SSID with the new connection; its id is "alt", not "wifi-Grüße". The Delete
  // expected below therefore shows that the old connection is found by its SSID.
  const std::string old = model.add_wifi_connection("alt", "Grüße", "alt-geheim-1");
  ASSERT_TRUE(set_wifi_credentials_dbus("Grüße", "garten-geheim", "wlan0", true, true));

  const DbusIncoming add = service.last("AddConnection");
  EXPECT_EQ(add.signature, "a{sa{sv}}");
  const V& settings = add.args[0];
  // The values are compared with their D-Bus types, not only their content. The SSID is a byte
  // array in UTF-8: ü is c3 bc and ß is c3 9f, so the five characters of Grüße make seven bytes.
  const struct {
    const char* group;
    const char* key;
    V value;
  } expected[] = {
      {"connection", "id", V::string("wifi-Grüße")},
      {"connection", "autoconnect", V::boolean(true)},
      {"connection", "interface-name", V::string("wlan0")},
      {"802-11-wireless", "ssid", V::bytes({'G', 'r', 0xc3, 0xbc, 0xc3, 0x9f, 'e'})},
      {"802-11-wireless", "hidden", V::boolean(true)},
      {"802-11-wireless", "band", V::string("bg")},
      {"802-11-wireless-security", "psk-flags", V::uint32(0)},
      {"802-11-wireless-security", "psk", V::string("garten-geheim")},
      {"ipv6", "method", V::string("auto")},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(member_of(settings, e.group, e.key), e.value) << e.group << "." << e.key;
  }
  EXPECT_EQ(service.last("Delete").path, old);
  const DbusIncoming activate = service.last("ActivateConnection");
  EXPECT_EQ(activate.signature, "ooo");
  EXPECT_EQ(activate.args[1], V::object_path(device));
  // The third argument is the specific object; "/" names none, so no access point is prescribed.
  EXPECT_EQ(activate.args[2], V::object_path("/"));
}

TEST_F(FakeServiceTest, CredentialsComeFromTheSecretsReply) {
  const std::string device = model.add_device("wlan0");
  // The id "Garten" and the SSID "Gartenhaus" differ, so a mix-up of the two would show in
  // got.ssid. The last argument comes back as connection_id.
  const std::string connection = model.add_wifi_connection("Garten", "Gartenhaus", "garten-geheim", "u-7");
  model.activate(connection, {.device = device});
  EXPECT_EQ(client.get_secrets(connection, "802-11-wireless-security"),
            (DbusVardicts{{"802-11-wireless-security", {{"psk", V::string("garten-geheim")}}}}));
  const WifiCredentials got = get_wifi_credentials();
  EXPECT_EQ(got.ssid, "Gartenhaus");
  EXPECT_EQ(got.psk, "garten-geheim");
  EXPECT_EQ(got.connection_id, "u-7");
  const DbusIncoming secrets = service.last("GetSecrets");
  EXPECT_EQ(secrets.path, connection);
  EXPECT_EQ(secrets.args, std::vector<V>{V::string("802-11-wireless-security")});

  // NetworkManager's refusal reaches the caller with its name, never with the passphrase.
  try {
    // A WPA passphrase needs at least eight characters and "kurz" has four.
    client.add_connection({{"connection", {{"id", V::string("x")}}},
                           {"802-11-wireless-security", {{"psk", V::string("kurz")}}}});
    // Reached only when the call does not throw; without it an accepted connection would pass the
    // test unnoticed.
    ADD_FAILURE() << "not refused";
  } catch (const DbusCallError& e) {
    EXPECT_EQ(e.name(), "org.freedesktop.NetworkManager.Settings.Connection.InvalidProperty");
    EXPECT_EQ(std::string(e.what()).find("kurz"), std::string::npos);
  }
}

TEST_F(NetworkManagerBusTest, ANetworkManagerThatNeverAnswersEndsAtTheLimit) {
  // Owns NetworkManager's name and exports GetDevices, but nothing pumps this connection while the
  // client waits. The bus delivers the call and no reply comes, which is a different case from a
  // name without an owner.
  DbusConnection silent(bus.address());
  DbusExport devices = silent.export_interface(
      NM_PATH, NM_IFACE,
      {{"GetDevices", {"", "ao", [](const DbusIncoming&) { return std::vector<V>{V::array("o", {})}; }}}});
  silent.request_name(NM_BUS, 5);
  const double start = platform().clock.monotonic();
  try {
    client.get_devices();
    ADD_FAILURE() << "answered";
  } catch (const DbusCallError& e) {
    EXPECT_EQ(e.name(), dbus_error_timeout);
  }
  const double took = platform().clock.monotonic() - start;
  // The lower bound shows that the client really waited for its limit, the upper one that it
  // overran by no more than one wait slice plus the slack.
  EXPECT_GE(took, limit_s);
  EXPECT_LT(took, limit_s + dbus_wait_slice_s + slack_s);

  // Without NetworkManager on the bus the error comes at once.
  silent.release_name(NM_BUS, 5);
  EXPECT_THROW(get_wifi_credentials(), DbusCallError);
}

// python3-dbusmock's networkmanager template on the test bus, set up through its Mock interface.
class DbusmockTest : public NetworkManagerBusTest {
 protected:
  // The bus address is the argument after the script, which sh makes available as $0.
  // DBUS_SYSTEM_BUS_ADDRESS turns --system to the private bus instead of the machine's own, and
  // exec replaces the shell with python, so the started process is the mock itself.
  DbusmockTest()
      : mock({"/bin/sh", "-c", "echo started; exec env DBUS_SYSTEM_BUS_ADDRESS=\"$0\" /usr/bin/python3 -m dbusmock "
                               "--system --template networkmanager",
              bus.address()}) {
    const double until = platform().clock.monotonic() + 20;
    // The template is ready for calls once it owns NetworkManager's name. The wait ends after 20 s
    // even without an owner, and then the first call of a test fails instead.
    while (control.name_owner(NM_BUS, 5).empty() && platform().clock.monotonic() < until) {
      control.pump(0.1);
    }
  }

  // Sends a call to the template's Mock interface, which shares the bus name with the simulated
  // daemon. reply_signature is what the caller expects back: "s" where a path is returned as a
  // string, empty where nothing is.
  std::vector<V> mock_call(const std::string& path, const std::string& member, std::vector<V> args,
                           const std::string& reply) {
    return control.call({.destination = NM_BUS,
                         .path = path,
                         .interface = "org.freedesktop.DBus.Mock",
                         .member = member,
                         .args = std::move(args),
                         .reply_signature = reply},
                        10);
  }

  ServerProcess mock;
  // A connection of the tests' own, so the setup calls do not run through the client under test.
  DbusConnection control{bus.address()};
};

TEST_F(DbusmockTest, ANewConnectionIsAddedActivatedAndReadBackFromTheTemplate) {
  const std::string device =
      mock_call(NM_PATH, "AddWiFiDevice", {V::string("wlan0dev"), V::string("wlan0"), V::uint32(100)}, "s")[0]
          .as_string();
  const std::string ap = mock_call(NM_PATH, "AddAccessPoint",
                                   {V::string(device), V::string("ap1"), V::string("Heimnetz"),
                                    V::string("00:11:22:33:44:55"), V::uint32(2), V::uint32(2437), V::uint32(54000),
                                    V::byte(80), V::uint32(1)},
                                   "s")[0]
                             .as_string();
  // The template's devices lack these two properties.
  mock_call(device, "AddProperty", {V::string(NM_DEVICE_IFACE), V::string("Ip4Config"), V::variant(V::object_path("/x"))}, "");
  // AddProperty takes its value as a variant, so the object path is wrapped once more.
  mock_call(device, "AddProperty",
            {V::string(NM_WIRELESS_IFACE), V::string("ActiveAccessPoint"), V::variant(V::object_path(ap))}, "");

  // A fatal check: the remaining steps all work on wlan0 and would only repeat the failure if the
  // interface did not lead to the template's device.
  ASSERT_EQ(_get_wifi_device_path("wlan0"), device);
  ASSERT_TRUE(set_wifi_credentials_dbus("Heimnetz", "heim-geheim-9", "wlan0"));
  const std::vector<std::string> saved = client.list_connections();
  // Fatal as well, since saved[0] is read next.
  ASSERT_EQ(saved.size(), 1U);
  const DbusVardicts settings = client.get_settings(saved[0]);
  EXPECT_EQ(settings.at("connection").at("id"), V::string("wifi-Heimnetz"));
  EXPECT_EQ(settings.at("802-11-wireless").at("ssid"), V::bytes({'H', 'e', 'i', 'm', 'n', 'e', 't', 'z'}));
  EXPECT_EQ(settings.at("802-11-wireless-security").at("psk-flags"), V::uint32(0));

  const std::optional<ActiveWifiConnection> active = get_active_wifi_connection("wlan0");
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->ssid, "Heimnetz");
  EXPECT_EQ(active->id, "wifi-Heimnetz");
  EXPECT_EQ(active->interface, "wlan0");
  // Rests on the Ip4Config property added above, which holds a path other than the empty one "/".
  EXPECT_TRUE(active->has_ip4);
  EXPECT_FALSE(active->is_primary);  // the template has no PrimaryConnection

  // A second change of the same network leaves one connection for it.
  ASSERT_TRUE(set_wifi_credentials_dbus("Heimnetz", "heim-geheim-10", "wlan0"));
  // Were the old connection kept beside the new one, two would be listed here.
  EXPECT_EQ(client.list_connections().size(), 1U);
}

}  // namespace
}  // namespace damvex::testing
