// The WLAN credentials and connection changes against the in-memory NetworkManager.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/settings/settings.hpp"
#include "network/wifi_administration.hpp"
#include "support/temp_root.hpp"
#include "support/checked.hpp"

namespace damvex::testing {
namespace {

using V = DbusValue;
using Activation = FakeNetworkManager::Activation;

// NetworkManager holds an SSID as a byte array, not as a string, so the expected values must be
// built the same way; "Grüße" is compared here as its seven UTF-8 bytes.
V bytes_of(const std::string& text) { return V::bytes(std::vector<std::uint8_t>(text.begin(), text.end())); }

// The 64 hex digits are in upper case while the table below holds them in lower case, so finding
// the passphrase of "Altbau" also proves that the lookup ignores case.
constexpr const char* raw_key = "0A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F9";
// The inet line is what counts here. The tests of a failing change script the same output without
// it.
constexpr const char* ip_with_address = "3: wlan0: <UP>\n    inet 192.168.1.23/24 brd 192.168.1.255 scope global wlan0\n";

// The second table entry has a number where the key text belongs. It stands there so that each
// lookup runs over a malformed entry and must still find the good one. The roll-out passphrase has
// eight characters, the least a WPA passphrase may have.
void write_installation_values(const TempRoot& root) {
  root.write("/etc/damvex/installation.json",
               R"({"default_wlan_psk": "12345678", "known_wifi_keys": [
                    {"ssid": "Altbau", "psk_hex": "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9",
                     "passphrase": "aus-der-tabelle"},
                    {"ssid": "Kaputt", "psk_hex": 7}]})");
}

// Starts each test with one WLAN device, the installation values in place and no configured
// network. With an empty wlan_ssid get_wifi_credentials() has nothing to wait for; a test that
// needs the wait or a change calls want_settings() itself.
class WifiTest : public RootTest {
 protected:
  WifiTest() {
    write_installation_values(root);
    change_settings([](Settings& s) {
      s.verbose_log_flag_override = true;
      s.wlan_ssid = "";
      s.wlan_psk = "";
    });
  }

  // Changes the settings alone. NetworkManager sees nothing of it until the code under test acts
  // on the new values.
  void want_settings(const std::string& ssid, const std::string& psk) {
    change_settings([&](Settings& s) {
      s.wlan_ssid = ssid;
      s.wlan_psk = psk;
    });
  }

  // A test may script the address twice; the rollback test relies on the later output being the
  // one in force.
  void script_ip(const std::string& out) { root.runner().on("ip", {"-4", "addr", "show", "wlan0"}, {.out = out}); }

  // Joins the three logs, so that one search can show that a secret got into none of them. A log
  // that does not exist yet counts as empty.
  std::string logs() {
    std::string text;
    for (const char* name : {"/var/www/html/bootlog.log", "/var/www/html/verbose.log", "/var/www/html/damvex_err.log"}) {
      if (root.exists(name)) {
        text += root.read(name);
      }
    }
    return text;
  }

  std::string bootlog() { return root.exists("/var/www/html/bootlog.log") ? root.read("/var/www/html/bootlog.log") : ""; }

  // Keeps the order of list_connections(), which the tests compare as well: older connections
  // first, a newly added one last.
  std::vector<std::string> saved_ids() {
    std::vector<std::string> ids;
    for (const std::string& c : nm.list_connections()) {
      ids.push_back(nm.stored_settings(c).at("connection").at("id").as_string());
    }
    return ids;
  }

  // Must stay declared before wlan0, whose initialiser already calls through this reference. Both
  // are set before the constructor body runs, so the device exists when the settings are written.
  FakeNetworkManager& nm = root.network_manager();
  std::string wlan0 = nm.add_device("wlan0");
};

// A is activated before B in each case, so the second case, where B wins, shows that the order of
// activation does not decide. The fourth shows that a primary without an address ends the search:
// B has an address there and is still not taken.
TEST(WifiConnections, TheActiveConnectionIsThePrimaryThenThePreferredInterfaceThenOneWithIpv4) {
  struct Side {
    const char* device;
    bool primary;
    bool has_ip4;
  };
  struct Case {
    const char* name;
    Side a;
    Side b;
    // The id of the connection that must be found, "A" or "B"; the SSID is derived from it as
    // "Netz A" or "Netz B".
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"the primary wins", {"wlan1", true, true}, {"wlan0", false, true}, "A"},
      {"then the preferred interface", {"wlan1", false, true}, {"wlan0", false, true}, "B"},
      {"then the one with IPv4", {"wlan0", false, false}, {"wlan1", false, true}, "B"},
      {"a primary without IPv4 gives none", {"wlan0", true, false}, {"wlan1", false, true}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    FakeNetworkManager& n = root.network_manager();
    const std::string devices[] = {n.add_device("wlan0"), n.add_device("wlan1")};
    const std::string ethernet = n.add_device("eth0", 1);
    const auto device = [&](const char* name) { return std::string(name) == "wlan0" ? devices[0] : devices[1]; };
    n.activate(n.add_wifi_connection("A", "Netz A", "passwort-a"),
               {.device = device(c.a.device), .has_ip4 = c.a.has_ip4, .primary = c.a.primary});
    n.activate(n.add_wifi_connection("B", "Netz B", "passwort-b"),
               {.device = device(c.b.device), .has_ip4 = c.b.has_ip4, .primary = c.b.primary});
    // The third case asks for an interface that does not exist. With wlan0 preferred, A would
    // match by its device, and the IPv4 rule would never be reached.
    const std::optional<ActiveWifiConnection> found =
        get_active_wifi_connection(std::string(c.name) == std::string("then the one with IPv4") ? "wlan9" : "wlan0");
    // Has to be an ASSERT: the block below dereferences c.expected whenever something was found,
    // which is only valid if both agree on having a value.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->id, c.expected);
      EXPECT_EQ(found->ssid, "Netz " + *c.expected);
      EXPECT_EQ(found->type, "802-11-wireless");
    }
    (void)ethernet;
  }
}

// Each case gets its own root, so that neither connections nor settings carry over from the case
// before.
TEST(WifiConnections, CredentialsShowThePassphraseOrTheKnownOneForARawKey) {
  struct Case {
    const char* name;
    std::string ssid;
    std::string stored;  // "" : no WiFi connection at all
    WifiCredentials expected;
  };
  // Both raw key cases store the same key and differ only in the SSID. The table lists it under
  // "Altbau", so "Fremd" gets the text for an unreadable key: the key alone is not enough for a
  // match, the SSID has to fit too.
  const Case cases[] = {
      {"a plain passphrase", "Gartenhaus", "plain-geheim-1", {"Gartenhaus", "plain-geheim-1", "u-1"}},
      {"a raw key of the table", "Altbau", raw_key, {"Altbau", "aus-der-tabelle", "u-1"}},
      {"a raw key the table lacks", "Fremd", raw_key, {"Fremd", "<nicht lesbar>", "u-1"}},
      {"no WiFi connection", "", "", {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot fresh;
    write_installation_values(fresh);
    FakeNetworkManager& n = fresh.network_manager();
    const std::string device = n.add_device("wlan0");
    if (!c.stored.empty()) {
      // The connection's id "x" differs from its UUID "u-1" on purpose: the connection_id expected
      // above is the UUID.
      n.activate(n.add_wifi_connection("x", c.ssid, c.stored, "u-1"), {.device = device});
    }
    change_settings([&](Settings& s) { s.wlan_ssid = c.ssid; });
    // Virtual time, read after the set-up, so that the difference below is only what
    // get_wifi_credentials() itself waits.
    const double start = fresh.clock().monotonic();
    const WifiCredentials got = get_wifi_credentials();
    EXPECT_EQ(got.ssid, c.expected.ssid);
    EXPECT_EQ(got.psk, c.expected.psk);
    EXPECT_EQ(got.connection_id, c.expected.connection_id);
    // The configured network is up, or none is configured: no wait.
    EXPECT_EQ(fresh.clock().monotonic() - start, 0.0);
  }
}

// The settings want "Gartenhaus" while "Nachbar" is active, so the wait runs to its end. The
// network in force is then reported all the same, instead of an error or the configured name.
TEST_F(WifiTest, TheStartWaitsForTheConfiguredNetworkAndBadAnswersCountAsNoValue) {
  const std::string other = nm.add_wifi_connection("Nachbar", "Nachbar", "nachbar-geheim", "u-2");
  const std::string active = nm.activate(other, {.device = wlan0});
  // A number where NetworkManager promises a string. The property must read as empty and leave a
  // log line, while SSID and passphrase of the same connection still come through.
  nm.set_property(active, NM_ACTIVE_CONN_IFACE, "Uuid", V::uint32(7));
  want_settings("Gartenhaus", "garten-geheim");
  const double start = root.clock().monotonic();
  const WifiCredentials got = get_wifi_credentials();
  EXPECT_DOUBLE_EQ(root.clock().monotonic() - start, 26.0);  // 25 s and one more poll
  EXPECT_EQ(got.ssid, "Nachbar");
  EXPECT_EQ(got.psk, "nachbar-geheim");
  EXPECT_EQ(got.connection_id, "");
  EXPECT_NE(logs().find("NetworkManager-Eigenschaft Uuid nicht lesbar (org.freedesktop.DBus.Error.InvalidSignature)"),
            std::string::npos);
  EXPECT_EQ(logs().find("nachbar-geheim"), std::string::npos);

  // NetworkManager's root object failing is the caller's to handle.
  nm.fail("Get ActiveConnections", DbusCallError(dbus_error_service_unknown, "nicht da"));
  EXPECT_THROW(get_wifi_credentials(), DbusCallError);
}

TEST(WifiConnections, ANewConnectionHasTheSettingsOfAWpaPskNetwork) {
  struct Case {
    bool hidden;
    bool prefer_bg;
    bool autoconnect;
  };
  // The second case flips all three flags at once, so each is seen both set and unset.
  for (const Case& c : {Case{false, false, true}, Case{true, true, false}}) {
    SCOPED_TRACE(c.hidden);
    TempRoot fresh;
    FakeNetworkManager& n = fresh.network_manager();
    // Added before the WLAN device, so code that simply took the first device would activate the
    // connection on eth0.
    n.add_device("eth0", 1);
    const std::string device = n.add_device("wlan1");
    ASSERT_TRUE(set_wifi_credentials_dbus("Grüße", "garten-geheim", "wlan1", c.hidden, c.prefer_bg, c.autoconnect));
    // Copied before the test queries the fake itself, so that it is the last call
    // set_wifi_credentials_dbus() made.
    const std::string last_call = testing::last_of(n.calls());
    const std::vector<std::string> saved = n.list_connections();
    ASSERT_EQ(saved.size(), 1U);
    // Compared as a whole, so a surplus key fails as much as a missing one. "hidden" and "band"
    // must therefore be absent when not asked for, not merely false or empty. The passphrase is
    // not part of these settings; it is checked among the secrets below.
    DbusVardicts expected{
        {"connection",
         {{"id", V::string("wifi-Grüße")},
          {"type", V::string("802-11-wireless")},
          {"autoconnect", V::boolean(c.autoconnect)},
          {"interface-name", V::string("wlan1")},
          {"uuid", V::string("f0000000-0000-4000-8000-000000000001")}}},
        {"802-11-wireless", {{"ssid", bytes_of("Grüße")}, {"mode", V::string("infrastructure")}}},
        {"802-11-wireless-security", {{"key-mgmt", V::string("wpa-psk")}, {"psk-flags", V::uint32(0)}}},
        {"ipv4", {{"method", V::string("auto")}}},
        {"ipv6", {{"method", V::string("auto")}}}};
    if (c.hidden) {
      expected["802-11-wireless"]["hidden"] = V::boolean(true);
    }
    if (c.prefer_bg) {
      expected["802-11-wireless"]["band"] = V::string("bg");
    }
    EXPECT_EQ(n.stored_settings(saved[0]), expected);
    EXPECT_EQ(n.stored_secrets(saved[0]), (DbusVardicts{{"802-11-wireless-security", {{"psk", V::string("garten-geheim")}}}}));
    // The closing "/" is D-Bus for no particular object: NetworkManager picks the access point
    // itself.
    EXPECT_EQ(last_call, "ActivateConnection " + saved[0] + " " + device + " /");
  }
}

// Two saved connections share the SSID under different ids, with a foreign one between them. Both
// must go and "Nachbar" must stay, so the match is by SSID and not by id. Adding comes before
// deleting, because a refused new connection would otherwise leave the device without any way into
// its network.
TEST_F(WifiTest, TheSsidsOldConnectionsGoOnlyOnceTheNewOneIsAdded) {
  const std::string first = nm.add_wifi_connection("Garten alt", "Gartenhaus", "garten-alt-1");
  const std::string other = nm.add_wifi_connection("Nachbar", "Nachbar", "nachbar-geheim");
  const std::string second = nm.add_wifi_connection("Garten 2", "Gartenhaus", "garten-alt-2");
  ASSERT_TRUE(set_wifi_credentials_dbus("Gartenhaus", "garten-neu-3"));
  const std::vector<std::string> calls = nm.calls();
  // Guards the next line: with fewer than four calls, end() - 4 would point before the start of
  // the vector.
  ASSERT_GE(calls.size(), 4U);
  const std::vector<std::string> tail(calls.end() - 4, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"AddConnection", "Delete " + first, "Delete " + second,
                                            "ActivateConnection " + testing::last_of(nm.list_connections()) + " " + wlan0 + " /"}));
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"Nachbar", "wifi-Gartenhaus"}));

  // A passphrase that NetworkManager refuses leaves the saved connections as they are.
  const std::size_t before = nm.calls().size();
  // Four characters are too short for a WPA passphrase, so AddConnection fails and the exception
  // leaves the function before any Delete.
  EXPECT_THROW(set_wifi_credentials_dbus("Gartenhaus", "kurz"), DbusCallError);
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"Nachbar", "wifi-Gartenhaus"}));
  // Looks only at the calls made since the refused attempt, as the two deletions of the first
  // change are still in the list. rfind with position 0 matches only at the start of the line.
  for (std::size_t i = before; i < nm.calls().size(); ++i) {
    EXPECT_EQ(nm.calls()[i].rfind("Delete", 0), std::string::npos) << nm.calls()[i];
  }
  (void)other;
}

TEST(WifiConnections, EmptyCredentialsAndAMissingWifiDeviceAreRefused) {
  struct Case {
    std::string ssid;
    std::string psk;
    bool wifi_device;
    std::string error;
  };
  const Case cases[] = {
      {"", "garten-geheim", true, "SSID und PSK dürfen nicht leer sein."},
      {"Gartenhaus", "", true, "SSID und PSK dürfen nicht leer sein."},
      {"Gartenhaus", "garten-geheim", false, "Kein Wi-Fi-Device gefunden."},
  };
  for (const Case& c : cases) {
    TempRoot fresh;
    // There is a device in each case, so the last one fails for the lack of a WLAN device and not
    // for an empty device list.
    fresh.network_manager().add_device("eth0", 1);
    if (c.wifi_device) {
      fresh.network_manager().add_device("wlan0");
    }
    try {
      set_wifi_credentials_dbus(c.ssid, c.psk);
      // Reached only when nothing was thrown; without it the test would pass silently if the check
      // disappeared.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.error.c_str());
    }
    // The refusal has to come before anything is saved, for a half-made change would leave a
    // connection behind.
    EXPECT_TRUE(fresh.network_manager().list_connections().empty());
  }
}

// The working network "Altbau" and a change to "Neubau" on the settings page.
class WlanChangeTest : public WifiTest {
 protected:
  // This is the moment after saving: the settings already hold the new pair, while the old network
  // is still up. change_wlan_settings() gets the old pair as its arguments, because it can no
  // longer be read from the settings.
  WlanChangeTest() {
    nm.activate(nm.add_wifi_connection("wifi-Altbau", "Altbau", "alt-geheim-1"), {.device = wlan0});
    want_settings("Neubau", "neu-geheim-2");
  }

  // A rollback has two halves, the settings and the connection really in force. Checking one alone
  // would miss settings that name a network the device is not in.
  void expect_rolled_back(const std::string& psk_setting) {
    EXPECT_EQ(settings()->wlan_ssid, "Altbau");
    EXPECT_EQ(settings()->wlan_psk, psk_setting);
    const std::optional<ActiveWifiConnection> now = get_active_wifi_connection();
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->ssid, "Altbau");
  }

  // Covers the old, the new and the refused passphrase, the one from the table and the start of
  // the raw key. The search takes in the three logs, so a new log line that contains "kurz" even
  // as an ordinary word would fail here.
  void expect_no_secret_logged() {
    const std::string text = logs();
    for (const char* secret : {"alt-geheim-1", "neu-geheim-2", "aus-der-tabelle", "kurz", "0a1b2c3d4e5f"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
};

TEST_F(WlanChangeTest, ANewNetworkThatComesUpAndReadsBackIsKept) {
  script_ip(ip_with_address);
  EXPECT_TRUE(change_wlan_settings("Altbau", "alt-geheim-1"));
  const std::string log = bootlog();
  EXPECT_NE(log.find("pruefe WLAN-Aenderungen"), std::string::npos);
  EXPECT_NE(log.find("geaenderte WLAN SSID: Neubau"), std::string::npos);
  EXPECT_NE(log.find("geaenderter WLAN UUID: f0000000-0000-4000-8000-000000000002"), std::string::npos);
  EXPECT_EQ(settings()->wlan_ssid, "Neubau");
  // The old connection stays saved, since only connections of the SSID being set are replaced.
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"wifi-Altbau", "wifi-Neubau"}));
  expect_no_secret_logged();
}

TEST_F(WlanChangeTest, ANetworkWithoutAddressOrWithAnotherReadBackIsRolledBack) {
  struct Case {
    const char* name;
    std::string ip_output;
    bool takes_over;
    std::string line;
    // Seconds of waiting without the two single seconds after the activations: 20 + 2 = 22 for the
    // missing address, 26 + 2 = 28 for the wrong network. The 26 equal the full wait for a
    // configured network measured in the credentials test above.
    double took;
  };
  const Case cases[] = {
      {"no address within 20 s", "3: wlan0: <UP>\n", true,
       "keine IP-Adresse erhalten, WLAN SSID oder PSK konnt nicht geaendert werden", 20.0},
      {"another network reads back", ip_with_address, false, "WLAN SSID oder PSK konnt nicht geaendert werden", 26.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With takes_over false an activation succeeds but the earlier network stays in force, so the
    // address check passes and only the read-back shows that "Neubau" never came up.
    nm.set_activation_outcome({.takes_over = c.takes_over});
    // Needed in each round, because the rollback of the round before has put "Altbau" back into
    // the settings.
    want_settings("Neubau", "neu-geheim-2");
    script_ip(c.ip_output);
    const double start = root.clock().monotonic();
    EXPECT_FALSE(change_wlan_settings("Altbau", "alt-geheim-1"));
    // 1 s after each activation, the waits between.
    EXPECT_DOUBLE_EQ(root.clock().monotonic() - start, c.took + 2.0);
    EXPECT_NE(bootlog().find(c.line), std::string::npos);
    expect_rolled_back("alt-geheim-1");
  }
  expect_no_secret_logged();
}

// The old passphrase is known only as the text "<nicht lesbar>". With its 14 characters it has a
// valid length for a passphrase, so installing it would raise no error and still lock the device
// out. The rollback must take the stored raw key instead, while the settings keep the text.
TEST_F(WifiTest, ARollBackFromAnUnreadableKeyInstallsTheRawKeyAgain) {
  nm.activate(nm.add_wifi_connection("Fremd", "Fremd", raw_key), {.device = wlan0});
  want_settings("Neubau", "neu-geheim-2");
  script_ip("3: wlan0: <UP>\n");
  EXPECT_FALSE(change_wlan_settings("Fremd", "<nicht lesbar>"));
  EXPECT_EQ(settings()->wlan_ssid, "Fremd");
  EXPECT_EQ(settings()->wlan_psk, "<nicht lesbar>");
  FakeNetworkManager& n = nm;
  const std::vector<std::string> saved = n.list_connections();
  ASSERT_EQ(saved.size(), 2U);  // wifi-Neubau stays, wifi-Fremd replaces the old one
  EXPECT_EQ(n.stored_secrets(saved[1]), (DbusVardicts{{"802-11-wireless-security", {{"psk", V::string(raw_key)}}}}));
  EXPECT_EQ(n.stored_settings(saved[1]).at("connection").at("id"), V::string("wifi-Fremd"));
}

// The caller saves the settings after a failed change: they must hold the network in force, not
// the one that NetworkManager refused.
TEST_F(WlanChangeTest, ARefusedNewConnectionPutsTheSettingsInForceBackAndKeepsTheWorkingNetwork) {
  // Same SSID, refused passphrase: the case where deleting the old connection too early would cost
  // the working network.
  want_settings("Altbau", "kurz");
  EXPECT_FALSE(change_wlan_settings("Altbau", "alt-geheim-1"));
  EXPECT_NE(bootlog().find("interner Fehler bei Aenderung WLAN SSID oder PSK"), std::string::npos);
  EXPECT_NE(root.read("/var/www/html/damvex_err.log").find("InvalidProperty"), std::string::npos);
  EXPECT_EQ(settings()->wlan_ssid, "Altbau");
  EXPECT_EQ(settings()->wlan_psk, "alt-geheim-1");
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"wifi-Altbau"}));
  EXPECT_EQ(get_active_wifi_connection()->ssid, "Altbau");
  expect_no_secret_logged();
}

TEST_F(WifiTest, TheResetReplacesEveryConnectionByTheRollOutNetwork) {
  // Known only to the fake NetworkManager. The nmcli table below is scripted separately, so the
  // deletions are read from the commands and not from the list of connections.
  nm.add_wifi_connection("Büro", "Büro", "buero-geheim");
  root.runner().on("nmcli", {"c", "delete"}, {});
  // Names with spaces, such as "Wired connection 1", shift the columns for a parser that splits at
  // blanks; the UUIDs must be found nevertheless. Ethernet and loopback rows are deleted like the
  // WLAN one.
  root.runner().on("nmcli", {"c"},
                   {.out = "NAME                UUID                                  TYPE      DEVICE \n"
                           "Büro Süd            0a1b2c3d-0000-4000-8000-000000000001  wifi      wlan0  \n"
                           "Wired connection 1  0a1b2c3d-0000-4000-8000-000000000002  ethernet  --     \n"
                           "lo                  0a1b2c3d-0000-4000-8000-000000000003  loopback  lo     \n"});
  reset_nmcli_wifi();
  std::vector<std::string> deleted;
  for (const FakeProcesses::Call& call : root.runner().calls_of("nmcli")) {
    // Tells "c delete <uuid>" with its three arguments from the plain listing "c" with one.
    if (call.args().size() == 3) {
      deleted.push_back(call.args()[2]);
    }
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"0a1b2c3d-0000-4000-8000-000000000001",
                                               "0a1b2c3d-0000-4000-8000-000000000002",
                                               "0a1b2c3d-0000-4000-8000-000000000003"}));
  const std::string added = testing::last_of(nm.list_connections());
  const DbusVardict wireless = nm.stored_settings(added).at("802-11-wireless");
  EXPECT_EQ(wireless.at("ssid"), bytes_of("DovarIvozUvu"));
  EXPECT_EQ(wireless.at("hidden"), V::boolean(true));
  EXPECT_EQ(wireless.at("band"), V::string("bg"));
  EXPECT_EQ(nm.stored_secrets(added).at("802-11-wireless-security").at("psk"), V::string("12345678"));

  EXPECT_EQ(logs().find("12345678"), std::string::npos);
}

// Without a passphrase that NetworkManager takes the roll-out network could not be installed:
// nothing is deleted, and the boot log says so.
TEST_F(WifiTest, TheResetWithoutAUsableRollOutPassphraseKeepsEveryConnection) {
  const std::string buero = nm.add_wifi_connection("Büro", "Büro", "buero-geheim");
  struct Case {
    const char* name;
    const char* installation;
  };
  // Each value fails a different rule: none at all, one character below the least of eight, the
  // length of a raw key without being hex digits, and a line break in a text whose length alone
  // would be allowed.
  const Case cases[] = {
      {"none (the default)", "{}"},
      {"seven characters", R"({"default_wlan_psk": "1234567"})"},
      {"64 characters that are no key", R"({"default_wlan_psk": ")" "gggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggg" R"("})"},
      {"a line break", R"({"default_wlan_psk": "1234
5678"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write("/etc/damvex/installation.json", c.installation);
    // Log and recorded calls are emptied for each case, otherwise the line written in the first
    // round would satisfy the later ones.
    root.write("/var/www/html/bootlog.log", "");
    root.runner().clear_calls();
    reset_nmcli_wifi();
    // Not even the listing may run: the passphrase is judged before the first nmcli command.
    EXPECT_TRUE(root.runner().calls_of("nmcli").empty());
    EXPECT_EQ(nm.list_connections(), (std::vector<std::string>{buero}));
    EXPECT_NE(bootlog().find("WLAN-Ruecksetzung nicht ausgefuehrt: fuer das Roll-out-WLAN 'DovarIvozUvu' ist kein "
                             "gueltiges Passwort hinterlegt, die bestehenden WLAN-Verbindungen bleiben erhalten"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace damvex::testing
