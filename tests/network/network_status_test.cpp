/*
 * Tests the network watch against faked files, commands, routing, HTTP and clock: finding gateway
 * and WLAN interface, reading the name server, following the device's own address and installing
 * missing DNS tools. The code under test keeps its state in global variables, which
 * reset_network_state puts back before each scenario that depends on them. Most checks read the
 * results from these globals and from the log files under the test root. The address tests also
 * follow a change into the settings, the saved file, the mail queue and the portal request.
 */
#include "network/network_status.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/device/environment_probes.hpp"
#include "foundation/logs/verbose_lines.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/text/text.hpp"
#include "support/config_fixture.hpp"
#include "support/text_count.hpp"

namespace damvex {
namespace {

using testing::ConfigTest;
using testing::count_of;

// The heading of /proc/net/route. The tables below begin with it, so the reader also has to cope
// with a line that is no route.
constexpr const char* route_header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Builds one line of /proc/net/route. Addresses are hexadecimal with the bytes reversed, as a
// little-endian machine shows them: 0101A8C0 is read from the back as c0.a8.01.01, thus
// 192.168.1.1. Destination 00000000 is the default route. In the flags 1 means up and 2 means
// gateway, so 0003 is a usable gateway and 0001 is not.
std::string route_line(const std::string& iface, const std::string& destination, const std::string& gateway,
                       const std::string& flags) {
  return iface + "\t" + destination + "\t" + gateway + "\t" + flags + "\t0\t0\t600\t00000000\t0\t0\t0\n";
}

// The network state as a fresh process has it; the variables outlive a test.
void reset_network_state() {
  wlan_interface.set("wlan0");
  gateway_ip.set("127.0.0.1");
  active_self_ip.set("");
  self_dns.set("");
  discover_network_now = false;
  internet_connectivity = false;
}

// Puts program and arguments into one list, so a comparison covers the whole command line and its
// order.
std::vector<std::string> words_of(const FakeProcesses::Call& call) {
  std::vector<std::string> words{call.program()};
  for (const std::string& a : call.args()) {
    words.push_back(a);
  }
  return words;
}

class NetworkStatus : public ConfigTest {
 protected:
  NetworkStatus() { reset_network_state(); }
  // Set back because a test may have switched it on, and tests that do not use this fixture would
  // inherit the value.
  ~NetworkStatus() override { internet_connectivity = false; }
};

TEST(WlanWait, FindsGatewayAndWlanInterface) {
  struct Case {
    std::string name;
    std::string table;
    FakeProcesses::Reply ip_route;
    FakeProcesses::Reply iw;
    std::string gateway;
    // Differs from the shown interface on purpose: when no WLAN default route is found,
    // wlan_interface keeps its old value while the status line shows "---".
    std::string interface;   // `wlan_interface` afterwards
    std::string shown;       // the status line's interface
    double slept_s;
    std::string verbose;     // a line the wait leaves in the verbose log
  };
  const FakeProcesses::Reply iw_wlan0{.out = "phy#0\n\tInterface wlan0\n\t\tifindex 3\n\t\ttype managed\n"};
  const Case cases[] = {
      {"wired only: the gateway, no WLAN interface",
       route_header + route_line("eth0", "00000000", "0101A8C0", "0003"),
       {.out = "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n"}, iw_wlan0, "192.168.1.1", "wlan0", "---", 0.0,
       "Default-Route nutzt eth0, aber das ist kein WLAN-Interface (WLAN-Interfaces: wlan0)"},
      {"a wired then a WLAN default route: the WLAN interface is adopted",
       route_header + route_line("eth0", "00000000", "0101A8C0", "0003") +
           route_line("wlan1", "00000000", "0102A8C0", "0003"),
       {.out = "default via 192.168.1.1 dev eth0 metric 100\ndefault via 192.168.2.1 dev wlan1 metric 600\n"},
       {.out = "phy#1\n\tInterface wlan1\n"}, "192.168.1.1", "wlan1", "wlan1", 0.0,
       "wlan_interface angepasst: wlan0 -> wlan1 (ermittelt über Default-Route)"},
      {"a default line without the gateway flag is skipped",
       route_header + route_line("eth0", "00000000", "0A00A8C0", "0001") +
           route_line("wlan0", "00000000", "0101A8C0", "0003"),
       {.out = "default via 192.168.1.1 dev wlan0\n"}, iw_wlan0, "192.168.1.1", "wlan0", "wlan0", 0.0, ""},
      {"no gateway: nine attempts, eight sleeps",
       route_header + route_line("wlan0", "0001A8C0", "00000000", "0001"), {.out = ""}, iw_wlan0, "127.0.0.1", "wlan0",
       "---", 80.0, "Default-Route konnte nicht gelesen werden (rc=0, stdout=, stderr=)"},
      {"a gateway that does not parse is no gateway",
       route_header + route_line("wlan0", "00000000", "0101A8CZ", "0003"), {.out = "default via x dev wlan0\n"},
       iw_wlan0, "127.0.0.1", "wlan0", "wlan0", 80.0,
       "Zeile der Routing-Tabelle nicht lesbar: wlan0"},
      {"iw dev failing: the interface is kept",
       route_header + route_line("wlan1", "00000000", "0101A8C0", "0003"), {.out = "default via 192.168.1.1 dev wlan1\n"},
       {.err = "nl80211 not found.\n", .rc = 1}, "192.168.1.1", "wlan0", "---", 0.0,
       "iw dev fehlgeschlagen (rc=1, stdout=, stderr=nl80211 not found.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempRoot root;
    // Needed for each case, since an earlier one may have changed wlan_interface to wlan1.
    reset_network_state();
    root.write("/proc/net/route", c.table);
    root.runner().on("ip", {"-4", "route", "show", "default"}, c.ip_route);
    root.runner().on("iw", {"dev"}, c.iw);
    const double start = root.clock().monotonic();

    // Nine attempts 10 s apart. The sleep comes between attempts, so a fruitless wait takes 8 * 10
    // = 80 s on the test clock, while the announced maximum is 9 * 10 = 90 s.
    wait_for_wlan(9, 10.0);

    EXPECT_EQ(gateway_ip.get(), c.gateway);
    EXPECT_EQ(wlan_interface.get(), c.interface);
    EXPECT_DOUBLE_EQ(root.clock().monotonic() - start, c.slept_s);
    const std::string boot = root.read("/var/www/html/bootlog.log");
    // The expected line goes through the same conversion of special characters as the boot log, or
    // the umlaut in "verfügbar" would not match.
    EXPECT_NE(boot.find(clear_sonderzeichen(formatiere_statuszeile("Default Gateway:", c.gateway == "127.0.0.1" ? "nicht verfügbar" : c.gateway))),
              std::string::npos) << boot;
    EXPECT_NE(boot.find(formatiere_statuszeile("WLAN Interface:", c.shown)), std::string::npos) << boot;
    // The announcement appears once per wait, not once per attempt, and not at all when the first
    // attempt succeeds.
    EXPECT_EQ(count_of(boot, "warte max. 90 Sekunden auf WLAN-Verbindung"), c.slept_s > 0 ? 1U : 0U) << boot;
    if (c.slept_s > 0) {
      EXPECT_EQ(root.runner().calls_of("ip").size(), 9U);
    }
    if (!c.verbose.empty()) {
      // The verbose log holds the folded form of a line, so the expected text is folded before the
      // search.
      EXPECT_NE(root.read("/var/www/html/verbose.log").find(fold_verbose(c.verbose)), std::string::npos)
          << root.read("/var/www/html/verbose.log");
    }
  }
}

TEST(NameServer, IsTheFirstIpv4AddressButTheLocalHost) {
  struct Case {
    const char* name;
    std::optional<std::string> conf;
    std::string dns;
  };
  const Case cases[] = {
      {"only the local host", "nameserver 127.0.0.1\n", "<leer>"},
      {"an IPv6 server makes up no address", "# generated\nnameserver ::1\nnameserver fe80::1%wlan0\nnameserver 192.168.1.1\n",
       "192.168.1.1"},
      {"a local stub resolver counts", "nameserver 127.0.0.53\noptions edns0\n", "127.0.0.53"},
      {"no file", std::nullopt, "<leer>"},
  };
  for (const Case& c : cases) {
    testing::TempRoot root;
    if (c.conf) {
      root.write("/etc/resolv.conf", *c.conf);
    }
    EXPECT_EQ(get_dns(), c.dns) << c.name;
  }
}

class OwnAddress : public NetworkStatus {
 protected:
  OwnAddress() {
    root.write("/etc/damvex/installation.json", R"({"portal_url_damvexkern": "https://perlato.test"})");
    root.write("/etc/resolv.conf", "nameserver 192.168.1.1\n");
    root.http().on("https://perlato.test/deviceregistration.php",
                   [](const FakeHttpClient::Request&) { return HttpResponse{200, "ok"}; });
    sn_hex_formatiert.set("1000-0000-abcd-ef01");
    mac_hex_formatiert.set("b8:27:eb:12:34:56");
    change_settings([](Settings& s) {
      s.self_ip = "192.168.1.20";
      s.geraetename_html = "Keller";
      s.standort_html = "Haus";
    });
  }
};

// Three checks in a row: address present, lost, present again. The loss empties active_self_ip and
// asks for a new discovery, but the stored address stays. The returning address is compared with
// the stored one, so it counts as unchanged and causes neither mail nor registration.
TEST_F(OwnAddress, ALostAddressThatComesBackUnchangedIsNoChange) {
  root.routing().set_source_address("192.168.1.20");
  check_self_ip();
  ASSERT_EQ(active_self_ip.get(), "192.168.1.20");
  EXPECT_FALSE(discover_network_now.load());

  root.routing().set_source_address(std::nullopt);
  check_self_ip();
  EXPECT_EQ(active_self_ip.get(), "");
  EXPECT_TRUE(discover_network_now.load());
  EXPECT_EQ(settings()->self_ip, "192.168.1.20");
  // Cleared by hand, so that the check after the return shows whether that step sets it again.
  discover_network_now = false;

  root.routing().set_source_address("192.168.1.20");
  check_self_ip();
  EXPECT_EQ(active_self_ip.get(), "192.168.1.20");
  EXPECT_EQ(self_dns.get(), "192.168.1.1");
  EXPECT_FALSE(discover_network_now.load());
  const std::string log = verbose();
  EXPECT_NE(log.find("lokale IPv4-Adresse nicht mehr verfuegbar; Netzwerkfunktionen warten"),
            std::string::npos) << log;
  EXPECT_NE(log.find("lokale IPv4-Adresse verfuegbar: 192.168.1.20"), std::string::npos);
  EXPECT_TRUE(mails().empty());
  EXPECT_TRUE(root.http().requests().empty());
}

TEST_F(OwnAddress, AChangedAddressIsLoggedMailedRegisteredAndSavedWithoutAChangeMail) {
  root.routing().set_source_address("192.168.1.50");
  check_self_ip();

  EXPECT_EQ(active_self_ip.get(), "192.168.1.50");
  EXPECT_TRUE(discover_network_now.load());
  EXPECT_EQ(settings()->self_ip, "192.168.1.50");
  // The address must reach the saved file as well as the settings in memory.
  EXPECT_EQ(wert(dat_path, 4), "192.168.1.50");
  const std::string log = boot();
  EXPECT_NE(log.find("Neue eigene IP-Adresse: 192.168.1.50, DNS-Server: 192.168.1.1"), std::string::npos) << log;
  EXPECT_NE(log.find("Webportal Perlato Registrierung erfolgreich (Status 200)"), std::string::npos) << log;

  ASSERT_EQ(root.http().requests().size(), 1U);
  // The values are form-encoded, so each colon of the MAC address becomes %3A.
  EXPECT_EQ(root.http().requests()[0].body, "sn=1000-0000-abcd-ef01&mac=b8%3A27%3Aeb%3A12%3A34%3A56&ip=192.168.1.50");
  const std::vector<testing::MimeMessage> queued = mails();
  // Exactly one mail: the save that follows the address change must not queue a second one about
  // changed settings.
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(testing::decode_encoded_words(queued[0].header("Subject")), "Neue IP-Adresse");
  EXPECT_EQ(queued[0].header("X-Priority"), "2");
  const std::string body = html(queued[0]);
  const std::size_t headline = body.find("<B>Die IP-Adresse hat sich ge&auml;ndert</B><br><br>");
  const std::size_t old_row = body.find("alte IP");
  const std::size_t new_row = body.find("neue IP");
  ASSERT_NE(headline, std::string::npos) << body;
  ASSERT_NE(old_row, std::string::npos);
  ASSERT_NE(new_row, std::string::npos);
  EXPECT_LT(headline, old_row);
  EXPECT_LT(old_row, new_row);
  // Searching from the row's label onwards ties each address to its row; a match earlier in the
  // body would not count.
  EXPECT_NE(body.find("192.168.1.20", old_row), std::string::npos);
  EXPECT_NE(body.find("192.168.1.50", new_row), std::string::npos);
  EXPECT_NE(body.find("Keller"), std::string::npos);

  // The same address again is no change.
  check_self_ip();
  EXPECT_EQ(root.http().requests().size(), 1U);
  EXPECT_EQ(mails().size(), 1U);
}

TEST_F(OwnAddress, AFailedRegistrationIsOnlyLogged) {
  // Replaces the successful reply of the fixture for the same URL. A thrown HttpError carries no
  // HTTP status, hence the "-" in the log line, and the new address is saved all the same.
  root.http().on("https://perlato.test/deviceregistration.php",
                 [](const FakeHttpClient::Request&) -> HttpResponse { throw HttpError("Failed to connect"); });
  root.routing().set_source_address("192.168.1.50");
  check_self_ip();
  EXPECT_NE(boot().find("Webportal Perlato Registrierung fehlgeschlagen (Status -): network_error: Failed to connect"),
            std::string::npos) << boot();
  EXPECT_EQ(settings()->self_ip, "192.168.1.50");
}

// The watchdog thread's check and a save of the main thread: each change survives the other.
TEST_F(OwnAddress, AChangeFromAnotherThreadAndASaveOfTheMainThreadBothReachTheFile) {
  root.routing().set_source_address("192.168.1.50");
  // The two threads may run in either order; the expectations below hold for both.
  std::jthread watchdog([] { check_self_ip(); });
  {
    // Held over the change and the save together, so no other holder of this mutex gets in
    // between. The block ends before the join: joining with the lock held would block for good if
    // the watchdog were waiting for it.
    std::lock_guard lock(settings_mutex());
    change_settings([](Settings& s) { s.standort_html = "Dachboden"; });
    write_json_config("nomail");
  }
  // Both writers must be done before the file and the settings are read.
  watchdog.join();
  EXPECT_EQ(wert(dat_path, 4), "192.168.1.50");
  EXPECT_EQ(wert(dat_path, 2), "Dachboden");
  EXPECT_EQ(settings()->self_ip, "192.168.1.50");
  EXPECT_EQ(settings()->standort_html, "Dachboden");
}

class DnsTools : public NetworkStatus {
 protected:
  DnsTools() { ausfuehrung_hauptprogramm = true; }
  std::string updates() { return root.read("/var/www/html/update.log"); }
};

TEST_F(DnsTools, PresentToolsNeedNothing) {
  check_raspian_dnsutils();
  // With the tools present dig is not even started to ask for its version.
  EXPECT_TRUE(root.runner().calls_of("dig").empty());
  EXPECT_NE(boot().find(formatiere_statuszeile("dnsutils:", "Installationsstatus > ok")), std::string::npos);
}

TEST_F(DnsTools, MissingToolsWithoutInternetAreNotInstalled) {
  root.runner().set_missing("dig");
  const double start = root.clock().monotonic();
  check_raspian_dnsutils();
  // Without internet the check gives up only after 20 s on the test clock, and apt-get is not
  // touched.
  EXPECT_DOUBLE_EQ(root.clock().monotonic() - start, 20.0);
  EXPECT_TRUE(root.runner().calls_of("apt-get").empty());
  EXPECT_TRUE(root.runner().calls_of("dig").empty());
  EXPECT_NE(updates().find("dnsutils: keine Internetverbindung - kann nicht nachinstalliert werden"), std::string::npos)
      << updates();
}

TEST_F(DnsTools, MissingToolsAreInstalledWhenOnline) {
  root.runner().set_missing("dig");
  internet_connectivity = true;
  root.runner().on("apt-get", {});
  root.runner().on("apt-get", {"install"}, {});
  // Plays the effect of the installation: dig exists from the moment apt-get install is called.
  // Returning nullopt leaves the answer to the replies registered above, so the hook changes only
  // the state.
  root.runner().on_call([this](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
    if (call.program() == "apt-get" && call.args().at(0) == "install") {
      root.runner().set_missing("dig", false);
    }
    return std::nullopt;
  });
  // dig -v writes its version to the error output, so the reply has to carry it there.
  root.runner().on("dig", {"-v"}, {.err = "DiG 9.18.28-1~deb12u2-Debian\n"});
  check_raspian_dnsutils();

  std::vector<FakeProcesses::Call> calls;
  for (const FakeProcesses::Call& call : root.runner().calls()) {
    // Other programs are left out, so the test fixes the order of these four calls and nothing
    // else.
    if (call.program() == "apt-get" || call.program() == "dig") {
      calls.push_back(call);
    }
  }
  // Fatal, because calls is indexed up to 3 below.
  ASSERT_EQ(calls.size(), 4U);
  const std::vector<std::vector<std::string>> apt = {
      {"apt-get", "update"}, {"apt-get", "autoremove", "dnsutils", "-y"}, {"apt-get", "install", "dnsutils", "-y"}};
  for (std::size_t k = 0; k < apt.size(); ++k) {
    EXPECT_EQ(words_of(calls[k]), apt[k]);
    // The package commands get ten minutes each, the version query that confirms the installation
    // only five seconds.
    EXPECT_EQ(calls[k].timeout_s, 600.0);
  }
  EXPECT_EQ(words_of(calls[3]), (std::vector<std::string>{"dig", "-v"}));
  EXPECT_EQ(calls[3].timeout_s, 5.0);
  EXPECT_NE(boot().find(formatiere_statuszeile("dnsutils:", "Installationsstatus > wird nachinstalliert")),
            std::string::npos);
  EXPECT_NE(updates().find("dnsutils: erfolgreich installiert"), std::string::npos) << updates();
}

}  // namespace
}  // namespace damvex
