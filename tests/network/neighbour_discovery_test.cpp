#include "network/neighbour_discovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/device/environment_probes.hpp"
#include "foundation/device/network_state.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "network/network_status.hpp"
#include "network/quarnivo_service.hpp"
#include "platform/http_client.hpp"
#include "support/event_time_fixture.hpp"
#include "support/test_thread.hpp"

namespace damvex {
namespace {

using testing::EventTimeTest;

const std::string own_source_address = "192.168.1.50";
const std::string ip_listing =
    "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
    "3: wlan0    inet 192.168.1.50/24 brd 192.168.1.255 scope global dynamic wlan0\\       valid_lft 86000sec\n";

struct Peer {
  std::string id;
  std::string ip;
  std::string hostname;
  std::string version = "4.2";
};

// A fake WLAN with the own device at .50: peers announce themselves on the fake mDNS, answer
// their identity documents with a fresh heartbeat, and the gateway answers `ping`.
class NeighbourDiscovery : public EventTimeTest {
 protected:
  NeighbourDiscovery() {
    ausfuehrung_hauptprogramm = true;
    discover_network_stop_event.clear();
    discover_network_now = false;
    wlan_down = false;
    gateway_ip.set("192.168.1.1");
    sn_hex.set("00000000c0ffee01");
    kleinerer_nachbar_ip_hostname.set("127.0.0.1");
    groesserer_nachbar_ip_hostname.set("127.0.0.1");
    self_ip_hostname.set("127.0.0.1");
    discover_network_status.set("STARTING");
    discover_network_status_detail.set("");
    root.clock().set_wall(WallTime{std::chrono::seconds{1700000000}});
    root.runner().on_call([this](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
      std::lock_guard lock(mutex_);
      if (call.program() == "ip") {
        ++ip_calls_;
        return ip_reply_;
      }
      if (call.program() == "ping") {
        return gateway_answers_ ? FakeProcesses::Reply{.out = "64 bytes from 192.168.1.1: icmp_seq=1 ttl=64 time=1.2 ms\n"}
                                : FakeProcesses::Reply{.out = "100% packet loss\n", .rc = 1};
      }
      if (call.program() == "dig") {
        return FakeProcesses::Reply{.out = dig_out_, .rc = dig_out_.empty() ? 9 : 0};
      }
      return std::nullopt;
    });
  }
  ~NeighbourDiscovery() override { stop(); }

  void start() { start_thread("discover_network_thread", discover_network_thread); }
  void stop() {
    discover_network_stop_event.set();
    for (int i = 0; i < 2000 && discover_network_thread_running.load(); ++i) {
      sleep(0.01);
    }
    ASSERT_FALSE(discover_network_thread_running.load());
  }

  std::string announce(const Peer& p, std::vector<std::string> txt = {}, std::vector<std::string> ipv4 = {}) {
    if (txt.empty()) {
      txt = {"product=Quarnivo", "protocol=1", "device_id=" + p.id, "version=" + p.version,
             "hostname=" + p.hostname, "identity_path=/quarnivo_identity.json"};
    }
    serve_identity(p);
    return root.mdns().announce(FakeMdnsPeer{.instance = "Quarnivo-" + p.id,
                                             .txt = std::move(txt),
                                             .ipv4 = ipv4.empty() ? std::vector<std::string>{p.ip} : ipv4,
                                             .host = "quarnivo-" + p.id + ".local."});
  }
  void serve_identity(const Peer& p, std::string served_id = "") {
    // "stale": the peer's own id with a heartbeat ten minutes old.
    const bool stale = served_id == "stale";
    const std::string id = served_id.empty() || stale ? p.id : served_id;
    root.http().on("http://" + p.ip + "/quarnivo_identity.json", [this, p, id, stale](const auto&) -> HttpResponse {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(root.clock().wall().time_since_epoch());
      const nlohmann::ordered_json document = {
          {"schema", 1},         {"product", "Quarnivo"},     {"protocol", "1"},
          {"device_id", id},     {"hostname", p.hostname},    {"version", p.version},
          {"boot_id", "b"},      {"heartbeat", now.count() - (stale ? 600 : 5)}};
      return HttpResponse{.status = 200, .body = document.dump()};
    });
  }
  void set_ip(FakeProcesses::Reply reply) {
    std::lock_guard lock(mutex_);
    ip_reply_ = std::move(reply);
  }
  void set_gateway_answers(bool answers) {
    std::lock_guard lock(mutex_);
    gateway_answers_ = answers;
  }
  void set_dig(std::string out) {
    std::lock_guard lock(mutex_);
    dig_out_ = std::move(out);
  }
  int ip_calls() {
    std::lock_guard lock(mutex_);
    return ip_calls_;
  }
  std::string status() const { return discover_network_status.get(); }
  std::string detail() const { return discover_network_status_detail.get(); }
  bool booted(const std::string& line) const { return bootlog().find(line) != std::string::npos; }

  std::mutex mutex_;
  FakeProcesses::Reply ip_reply_{.out = ip_listing};
  bool gateway_answers_ = true;
  std::string dig_out_;
  int ip_calls_ = 0;
};

using Names = std::set<std::string>;

// A bound of three unresolved names: what is kept, what is dropped, and that a name that
// resolved once never goes for a new one.
TEST(QuarnivoServiceListenerBound, UnresolvedNamesAreBoundedAndKnownNamesStay) {
  QuarnivoServiceListener l(nullptr, 3);
  l.service_added("known");
  l.mark_clean("known");
  for (const char* name : {"a", "b", "c", "d"}) {
    l.service_added(name);
  }
  EXPECT_EQ(l.snapshot().present_names, (Names{"known", "a", "b", "c"}));  // none has failed: the newcomer goes
  EXPECT_EQ(l.dropped(), 1U);
  l.mark_unresolved("b", 0.0);
  l.mark_unresolved("c", 0.0);
  l.mark_unresolved("c", 10.0);
  l.service_added("e");  // takes the place of the name that failed most often
  EXPECT_EQ(l.snapshot().present_names, (Names{"known", "a", "b", "e"}));
  l.service_added("f");  // then of the next
  EXPECT_EQ(l.snapshot().present_names, (Names{"known", "a", "e", "f"}));
  EXPECT_EQ(l.dropped(), 3U);
  l.mark_all_dirty();  // the known name is dirty again, but still known
  l.service_added("g");
  EXPECT_EQ(l.snapshot().present_names, (Names{"known", "a", "e", "f"}));
  EXPECT_EQ(l.snapshot().dirty_names, (Names{"known", "a", "e", "f"}));
  l.service_removed("a");
  l.service_added("h");
  EXPECT_EQ(l.snapshot().present_names, (Names{"known", "e", "f", "h"}));
  EXPECT_EQ(l.dropped(), 4U);
}

// Known names first, then new ones as announced, then the others when due; the waits double
// from 10 s to 900 s, a new announcement keeps them, `mark_all_dirty` starts them afresh.
TEST(QuarnivoServiceListenerRetry, UnresolvedNamesWaitLongerEachTimeInTheirOrder) {
  QuarnivoServiceListener l;
  for (const char* name : {"z-old", "y", "x-new"}) {
    l.service_added(name);
  }
  l.service_added("k");
  l.mark_clean("k");
  l.service_updated("k");
  EXPECT_EQ(l.due_names(0.0), (std::vector<std::string>{"k", "z-old", "y", "x-new"}));
  l.mark_clean("k");
  std::vector<double> waits;
  double t = 100.0;
  for (int i = 0; i < 9; ++i) {
    l.mark_unresolved("z-old", t);
    l.mark_unresolved("y", t);
    l.mark_unresolved("x-new", t);
    const double due = l.next_due().value();
    waits.push_back(due - t);
    EXPECT_TRUE(l.due_names(due - 0.5).empty());
    t = due;
  }
  EXPECT_EQ(waits, (std::vector<double>{10, 20, 40, 80, 160, 320, 640, 900, 900}));
  l.service_added("z-old");  // announced again: its wait stays
  l.mark_unresolved("y", t + 1.0);
  EXPECT_EQ(l.due_names(t), (std::vector<std::string>{"z-old", "x-new"}));
  EXPECT_EQ(l.due_names(t + 1000.0), (std::vector<std::string>{"z-old", "x-new", "y"}));  // by the time due
  l.service_added("w");
  EXPECT_EQ(l.due_names(t), (std::vector<std::string>{"w", "z-old", "x-new"}));
  l.mark_all_dirty();
  EXPECT_EQ(l.due_names(0.0), (std::vector<std::string>{"k", "z-old", "y", "x-new", "w"}));
  l.mark_unresolved("y", 0.0);
  EXPECT_EQ(l.next_due(), 0.0);
  for (const char* name : {"k", "z-old", "x-new", "w"}) {
    l.mark_clean(name);
  }
  EXPECT_EQ(l.next_due(), 10.0);
}

const Peer p40{"qv-40", "192.168.1.40", "flur"};
const Peer p60{"qv-60", "192.168.1.60", "keller"};

// A name announced on the LAN whose resolution never answers.
FakeMdnsPeer dead_peer(const std::string& instance) {
  return FakeMdnsPeer{.instance = instance, .ipv4 = {"192.168.1.200"}, .resolve_delay_s = std::nullopt};
}

TEST_F(NeighbourDiscovery, WithoutOtherDevicesTheFirstWindowEndsAfterNinetySecondsWithTheBaseline) {
  start();
  sleep(14.5);
  EXPECT_EQ(status(), "STARTING");
  EXPECT_EQ(detail(), "mDNS Discovery startet in 15 Sekunden");
  sleep(1.0);
  EXPECT_EQ(status(), "OK");
  EXPECT_EQ(detail(), "mDNS aktiv auf 192.168.1.50, Dienst Quarnivo-00000000c0ffee01._quarnivo._tcp.local.");
  EXPECT_TRUE(booted("Quarnivo mDNS Discovery aktiv: mDNS aktiv auf 192.168.1.50, Dienst "
                     "Quarnivo-00000000c0ffee01._quarnivo._tcp.local."));
  const std::vector<FakeMdns::Registration> registrations = root.mdns().registrations();
  ASSERT_EQ(registrations.size(), 1U);
  EXPECT_EQ(registrations[0].interface_index, 3);
  EXPECT_EQ(registrations[0].service.host, "quarnivo-00000000c0ffee01.local.");
  EXPECT_EQ(registrations[0].service.port, 80);
  const std::vector<std::pair<std::string, std::string>> txt = registrations[0].service.txt;
  ASSERT_EQ(txt.size(), 8U);
  EXPECT_EQ(txt[0], (std::pair<std::string, std::string>{"product", "Quarnivo"}));
  EXPECT_EQ(txt[2], (std::pair<std::string, std::string>{"device_id", "qv-00000000c0ffee01"}));
  EXPECT_EQ(txt[4], (std::pair<std::string, std::string>{"hostname", "192.168.1.50"}));  // dig found nothing
  EXPECT_EQ(txt[6], (std::pair<std::string, std::string>{"identity_path", "/quarnivo_identity.json"}));

  sleep(15.0 + 89.0 - 15.5);  // the own service, seen by the browser, never counts
  EXPECT_EQ(status(), "OK");
  sleep(1.5);
  EXPECT_EQ(status(), "NO_DEVICES");
  EXPECT_TRUE(booted("Initialer mDNS-Bestand abgeschlossen: 0 anderes Quarnivo-Geraet(e) erkannt"));
  EXPECT_TRUE(booted("initiales niedrigeres Geraet gefunden: 127.0.0.1"));
  EXPECT_TRUE(booted("initiales hoeheres Geraet gefunden: 127.0.0.1"));
  EXPECT_TRUE(logged("[discover_network_thread]: Geraeteuebersicht (initial, 0): keine anderen Quarnivo-Geraete erkannt"));
}

TEST_F(NeighbourDiscovery, DevicesThatKeepComingEndTheWindowAtItsMaximum) {
  start();
  sleep(15.5);
  for (int i = 0; i < 9; ++i) {
    announce(Peer{"qv-" + std::to_string(i), "192.168.1." + std::to_string(60 + i), "p" + std::to_string(i)});
    sleep(20.0);
  }
  // 15 + 180 s: the last change at 175 s would let the quiet period run to 205 s.
  EXPECT_TRUE(booted("Initialer mDNS-Bestand abgeschlossen: 9 anderes Quarnivo-Geraet(e) erkannt"));
  const std::size_t at = logged_at("Geraeteuebersicht (initial, 9)");
  EXPECT_NE(at, std::string::npos);
  stop();
  EXPECT_EQ(root.mdns().open_responders(), 0);
}

// Each row one peer on the network; what reaches the registry shows in the initial overview.
TEST_F(NeighbourDiscovery, OnlyVerifiedPeersOfTheOwnSubnetEnterTheRegistry) {
  set_dig("wohnzimmer.fritz.box.\n");
  struct Case {
    const char* name;
    std::vector<std::string> txt;
    std::vector<std::string> ipv4;
    std::string served_id;  // the identity document's device id; empty: the peer's own
    std::string expected;   // the overview's list
    std::string line;       // a verbose line that must be there
  } const cases[] = {
      {"foreign product", {"product=Andere", "protocol=1", "device_id=qv-40"}, {}, "", "", ""},
      {"protocol 2", {"product=Quarnivo", "protocol=2", "device_id=qv-40"}, {}, "", "", ""},
      {"own device id", {"product=Quarnivo", "protocol=1", "device_id=qv-00000000c0ffee01"}, {}, "", "", ""},
      {"own address", {"product=Quarnivo", "protocol=1", "device_id=qv-40"}, {"192.168.1.50"}, "", "", ""},
      {"outside the subnet", {"product=Quarnivo", "protocol=1", "device_id=qv-40"}, {"10.0.0.40"}, "", "", ""},
      {"no identity path: unchecked",
       {"PRODUCT= Quarnivo ", "protocol=1", "device_id=qv-40", "hostname=flur", "version=4.2"},
       {"10.0.0.40", "192.168.1.40"}, "nobody", "flur [192.168.1.40, qv-40, 4.2]", ""},
      {"another identity path",
       {"product=Quarnivo", "protocol=1", "device_id=qv-40", "identity_path=/other.json"}, {}, "", "",
       "Identity-Verifikation http://192.168.1.40/other.json fehlgeschlagen: unsupported: "},
      {"stale identity",
       {"product=Quarnivo", "protocol=1", "device_id=qv-40", "hostname=flur", "version=4.2",
        "identity_path=/quarnivo_identity.json"},
       {}, "stale", "flur [192.168.1.40, qv-40, 4.2]", ""},
      {"identity mismatch",
       {"product=Quarnivo", "protocol=1", "device_id=qv-40", "identity_path=/quarnivo_identity.json"}, {}, "qv-99",
       "", "Identity-Verifikation http://192.168.1.40/quarnivo_identity.json fehlgeschlagen: identity_mismatch: "},
      {"script in the host name",
       {"product=Quarnivo", "protocol=1", "device_id=qv-40\x07", "hostname=<script>x</script>", "version=4\n2"},
       {}, "", "quarnivo-qv-40.local [192.168.1.40, qv-40, 42]",
       "TXT-hostname von 192.168.1.40 ist kein einfacher Hostname; Anzeige quarnivo-qv-40.local"},
      {"line break in the host name",
       {"product=Quarnivo", "protocol=1", "device_id=qv-40", "hostname=a\nb", "version=4.2"}, {}, "",
       "quarnivo-qv-40.local [192.168.1.40, qv-40, 4.2]", "TXT-hostname von 192.168.1.40 ist kein einfacher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write("/var/www/html/verbose.log", "");
    root.write("/var/www/html/bootlog.log", "");
    ausfuehrung_hauptprogramm = true;
    discover_network_stop_event.clear();
    const Peer p{"qv-40", "192.168.1.40", "flur"};
    serve_identity(p, c.served_id);
    const std::string name = root.mdns().announce(FakeMdnsPeer{
        .instance = "Quarnivo-qv-40", .txt = c.txt, .ipv4 = c.ipv4.empty() ? std::vector<std::string>{p.ip} : c.ipv4,
        .host = "quarnivo-qv-40.local."});
    start();
    sleep(15.0 + 91.0);
    const std::size_t n = c.expected.empty() ? 0 : 1;
    EXPECT_TRUE(booted("Initialer mDNS-Bestand abgeschlossen: " + std::to_string(n) + " anderes"));
    EXPECT_TRUE(logged("Geraeteuebersicht (initial, " + std::to_string(n) + "): " +
                       (n == 0 ? std::string("keine anderen Quarnivo-Geraete erkannt") : c.expected)))
        << verbose();
    if (!std::string(c.line).empty()) {
      EXPECT_TRUE(logged(c.line)) << verbose();
    }
    EXPECT_EQ(self_ip_hostname.get(), "wohnzimmer.fritz.box");
    stop();
    root.mdns().withdraw(name);
  }
}

TEST_F(NeighbourDiscovery, AFailedIdentityCheckIsNotAskedAgainUntilThePeerAnnouncesItselfAgain) {
  const std::string name = announce(p40);
  serve_identity(p40, "qv-99");
  start();
  sleep(15.0 + 60.0);
  EXPECT_EQ(root.mdns().resolutions(name), 1);
  announce(p40);  // an update: asked again, and now it matches
  sleep(5.0);
  EXPECT_EQ(root.mdns().resolutions(name), 2);
  discover_network_now = true;
  sleep(60.0);
  EXPECT_EQ(root.mdns().resolutions(name), 3);
  EXPECT_FALSE(discover_network_now.load());
  EXPECT_TRUE(booted("Initialer mDNS-Bestand abgeschlossen: 1 anderes Quarnivo-Geraet(e) erkannt"));
}

TEST_F(NeighbourDiscovery, AllDevicesGoneWhileTheGatewayAnswersRestartTheFacilityAndRecoverLater) {
  const std::string name = announce(p40);
  start();
  sleep(15.0 + 91.0);
  EXPECT_EQ(kleinerer_nachbar_ip_hostname.get(), "flur");
  EXPECT_TRUE(booted("initiales niedrigeres Geraet gefunden: flur"));
  root.mdns().withdraw(name);
  sleep(11.0);
  EXPECT_TRUE(logged("vollstaendiger mDNS-Bestandsverlust erkannt; 1 bekannte Geraete bleiben waehrend 20s "
                     "Bestaetigungszeit eingefroren"));
  EXPECT_FALSE(booted("mDNS-Erkennung gestoert"));
  sleep(10.0);
  EXPECT_TRUE(booted("mDNS-Erkennung gestoert: 1 zuvor bekannte Geraete gleichzeitig verschwunden"));
  EXPECT_EQ(status(), "UNAVAILABLE");
  EXPECT_EQ(root.mdns().open_responders(), 0);
  sleep(10.0);
  EXPECT_TRUE(logged("Quarnivo mDNS Discovery technisch neu initialisiert (Generation 2): mDNS aktiv auf"));
  EXPECT_EQ(root.mdns().open_responders(), 1);
  // A window without devices asks for the next restart; the neighbours stay frozen.
  sleep(95.0);
  EXPECT_TRUE(logged("mDNS-Neusammlung weiterhin ohne Geraete; bekannte Zustaende bleiben eingefroren; erneute "
                     "mDNS-Initialisierung"));
  announce(p40);
  sleep(200.0);
  EXPECT_TRUE(booted("mDNS-Erkennung wiederhergestellt: 1 Geraete erneut erkannt"));
  EXPECT_TRUE(logged("mDNS-Erkennung wiederhergestellt: 1 Geraete erneut erkannt, Stoerungsdauer="));
  sleep(11.0);
  EXPECT_EQ(status(), "OK");
  EXPECT_EQ(detail(), "1 anderes Quarnivo-Geraet(e) im Subnetz erkannt");
  EXPECT_EQ(kleinerer_nachbar_ip_hostname.get(), "flur");
  EXPECT_TRUE(root.queued_mails().empty());
}

TEST_F(NeighbourDiscovery, AllDevicesGoneWithTheOwnLinkDownFreezesTheNeighboursWithoutADisturbance) {
  const std::string name = announce(p40);
  start();
  sleep(15.0 + 91.0);
  wlan_down = true;
  root.mdns().withdraw(name);
  sleep(45.0);
  EXPECT_FALSE(booted("mDNS-Erkennung gestoert"));
  EXPECT_EQ(status(), "UNAVAILABLE");
  EXPECT_EQ(detail(), "keine mDNS-Antworten und lokale Netzverbindung nicht bestaetigt; Nachbarzustand bleibt eingefroren");
  EXPECT_GE(count_logged("keine mDNS-Antworten und lokale Netzverbindung nicht bestaetigt"), 3);
  EXPECT_EQ(kleinerer_nachbar_ip_hostname.get(), "flur");
  EXPECT_TRUE(root.queued_mails().empty());
}

TEST_F(NeighbourDiscovery, AChangedOwnAddressCollectsAnewAndKeepsTheNeighbours) {
  announce(p40);
  start();
  sleep(15.0 + 91.0);
  EXPECT_EQ(groesserer_nachbar_ip_hostname.get(), "flur");
  set_ip({.out = "3: wlan0    inet 192.168.1.51/24 brd 192.168.1.255 scope global wlan0\n"});
  root.routing().set_source_address("192.168.1.51");
  sleep(11.0);
  EXPECT_EQ(root.mdns().open_responders(), 0);
  sleep(11.0);
  EXPECT_EQ(root.mdns().open_responders(), 1);
  EXPECT_EQ(detail(), "mDNS aktiv auf 192.168.1.51, Dienst Quarnivo-00000000c0ffee01._quarnivo._tcp.local.");
  sleep(95.0);
  EXPECT_TRUE(logged("mDNS-Neusammlung abgeschlossen: 1 Geraet(e)"));
  EXPECT_EQ(groesserer_nachbar_ip_hostname.get(), "flur");
  EXPECT_EQ(count_logged("Geraeteuebersicht (initial"), 1);
}

TEST_F(NeighbourDiscovery, WithoutAUsableNetworkItWaitsAndStartsWithinASecondOfAnAddress) {
  set_ip({.out = "3: wlan0    inet 192.168.1.50/32 scope global wlan0\n"});
  start();
  sleep(16.0);
  EXPECT_EQ(status(), "WAITING_FOR_NETWORK");
  EXPECT_EQ(detail(), "mDNS wartet auf Netzwerk (no_usable_host_range)");
  const int calls = ip_calls();
  sleep(20.0);
  EXPECT_EQ(ip_calls() - calls, 4);  // every 5 s while an address is known
  EXPECT_EQ(count_logged("mDNS wartet auf Netzwerk (no_usable_host_range); bekannte Nachbarn bleiben erhalten"), 1);

  root.routing().set_source_address(std::nullopt);
  sleep(700.0);
  EXPECT_EQ(detail(), "mDNS wartet auf Netzwerk (no_active_address)");
  set_ip({.out = ip_listing});
  root.routing().set_source_address(own_source_address);
  sleep(1.5);
  EXPECT_EQ(status(), "OK");
  EXPECT_TRUE(logged("Netzwerk wieder verfuegbar auf 192.168.1.50; mDNS wird initialisiert"));
}

TEST_F(NeighbourDiscovery, InventoryChangesAndTheHalfHourOverviewAreLogged) {
  const std::string far = announce(p60);
  announce(Peer{"qv-9", "192.168.1.9", "dachboden"});
  start();
  sleep(15.0 + 91.0);
  root.mdns().withdraw(far);
  sleep(12.0);
  EXPECT_TRUE(logged("Quarnivo vermisst: keller [192.168.1.60, qv-60, 4.2]"));
  announce(p60);
  sleep(12.0);
  EXPECT_TRUE(logged("Quarnivo wieder verfuegbar: keller [192.168.1.60, qv-60, 4.2], Ausfalldauer="));
  announce(Peer{"qv-60", "192.168.1.60", "keller", "4.3"});
  sleep(12.0);
  EXPECT_TRUE(logged("Quarnivo-Daten aktualisiert: vorher=keller [192.168.1.60, qv-60, 4.2]; jetzt=keller "
                     "[192.168.1.60, qv-60, 4.3]"));
  sleep(1800.0);
  EXPECT_TRUE(logged("Geraeteuebersicht (30-Minuten-Status, 2): dachboden [192.168.1.9, qv-9, 4.2]; keller "
                     "[192.168.1.60, qv-60, 4.3]"));
  EXPECT_TRUE(logged("Direkte Nachbarn (30-Minuten-Status)"));
}

TEST_F(NeighbourDiscovery, TheAccessPointCompletionRunsEveryThreeHours) {
  start();
  sleep(10799.0);
  EXPECT_EQ(count_logged("Start - pruefe ARP-Datei auf unbekannte neue Access Points"), 0);
  sleep(2.0);
  EXPECT_EQ(count_logged("Start - pruefe ARP-Datei auf unbekannte neue Access Points"), 1);
  EXPECT_EQ(count_logged("Ende - pruefe ARP-Datei auf unbekannte neue Access Points"), 1);
  sleep(10797.0);
  EXPECT_EQ(count_logged("Start - pruefe ARP-Datei auf unbekannte neue Access Points"), 1);
  sleep(4.0);
  EXPECT_EQ(count_logged("Start - pruefe ARP-Datei auf unbekannte neue Access Points"), 2);
}

TEST_F(NeighbourDiscovery, AnInitialisationErrorIsRetriedAndTheHeartbeatStaysYoung) {
  root.mdns().set_start_error("Daemon not running");
  start();
  sleep(16.0);
  EXPECT_EQ(status(), "UNAVAILABLE");
  EXPECT_EQ(detail(), "damvex::MdnsError: Daemon not running");
  EXPECT_TRUE(booted("Quarnivo mDNS Discovery gestoert; bekannte Nachbarn bleiben erhalten: damvex::MdnsError: "
                     "Daemon not running"));
  for (int i = 0; i < 40; ++i) {
    sleep(50.0);
    const double kicked = THREAD_HEARTBEATS.get().at("discover_network_thread").ts;
    ASSERT_LT(now() - kicked, 600.0);
  }
  root.mdns().set_start_error(std::nullopt);
  sleep(901.0);
  EXPECT_NE(status(), "UNAVAILABLE");
  EXPECT_EQ(root.mdns().open_responders(), 1);
}

// Without devices no full loss can show a lost daemon: its names just go. The loss is the
// facility's error, tried again every 10 s (told once), and a new daemon gets the own service and
// the browse back.
TEST_F(NeighbourDiscovery, ALostDaemonIsAnInitialisationErrorAndANewDaemonGetsTheServiceBack) {
  start();
  sleep(15.0 + 91.0);
  ASSERT_EQ(status(), "NO_DEVICES");
  ASSERT_EQ(root.mdns().registrations().size(), 1U);
  root.mdns().set_start_error("Daemon not running");
  root.mdns().lose_daemon("Daemon connection failed");
  sleep(2.0);
  EXPECT_EQ(status(), "UNAVAILABLE");
  EXPECT_EQ(detail(), "damvex::MdnsError: Daemon connection failed");
  EXPECT_TRUE(booted("Quarnivo mDNS Discovery gestoert; bekannte Nachbarn bleiben erhalten: damvex::MdnsError: "
                     "Daemon connection failed"));
  EXPECT_EQ(root.mdns().open_responders(), 0);
  sleep(300.0);
  EXPECT_EQ(detail(), "damvex::MdnsError: Daemon not running");
  EXPECT_EQ(count_logged("unerwarteter Initialisierungs/Laufzeitfehler: damvex::MdnsError: Daemon not running"), 1);

  root.mdns().set_start_error(std::nullopt);  // the daemon runs again
  announce(p40);
  sleep(11.0);
  EXPECT_EQ(status(), "OK");
  ASSERT_EQ(root.mdns().registrations().size(), 1U);
  EXPECT_EQ(root.mdns().registrations()[0].full_name, "Quarnivo-00000000c0ffee01._quarnivo._tcp.local.");
  EXPECT_EQ(root.mdns().active_browsers(), 1);
  EXPECT_TRUE(logged("Quarnivo mDNS Discovery technisch neu initialisiert (Generation 2): mDNS aktiv auf"));
  sleep(95.0);
  EXPECT_TRUE(logged("mDNS-Neusammlung abgeschlossen: 1 Geraet(e)"));
  sleep(11.0);
  EXPECT_EQ(detail(), "1 anderes Quarnivo-Geraet(e) im Subnetz erkannt");
}

TEST_F(NeighbourDiscovery, AFacilityThatCannotBeUsedEndsTheThreadWithItsReason) {
  root.mdns().set_unavailable("libavahi-client fehlt");
  start();
  sleep(1.0);
  EXPECT_EQ(status(), "UNAVAILABLE");
  EXPECT_EQ(detail(), "mDNS-Modul fehlt: libavahi-client fehlt");
  EXPECT_TRUE(booted("Quarnivo mDNS Discovery nicht verfuegbar: mDNS-Modul fehlt: libavahi-client fehlt"));
  EXPECT_TRUE(discover_network_thread_running.load());
}

// A LAN host that announces many names that never answer: each pass resolves within its budget
// and kicks the heartbeat, the dead names are asked with growing waits, and the real neighbours,
// announced after the flood, are still found and watched.
TEST_F(NeighbourDiscovery, AFloodOfNamesThatNeverResolveKeepsTheHeartbeatYoungAndTheNeighboursFound) {
  std::vector<std::string> dead;
  for (int i = 0; i < 400; ++i) {
    dead.push_back(root.mdns().announce(dead_peer("Quarnivo-flood-" + std::to_string(1000 + i))));
  }
  const std::string n40 = announce(p40);
  const std::string n60 = announce(p60);
  const double started = now();
  start();
  double oldest_kick = 0.0;
  std::optional<double> found_at;
  while (now() < started + 1800.0) {
    sleep(5.0);
    oldest_kick = std::max(oldest_kick, now() - THREAD_HEARTBEATS.get().at("discover_network_thread").ts);
    if (!found_at && groesserer_nachbar_ip_hostname.get() == "keller") {
      found_at = now() - started;
    }
  }
  EXPECT_LE(oldest_kick, 60.0);
  ASSERT_TRUE(found_at) << verbose();
  EXPECT_EQ(status(), "OK");
  EXPECT_EQ(detail(), "2 anderes Quarnivo-Geraet(e) im Subnetz erkannt");
  EXPECT_EQ(kleinerer_nachbar_ip_hostname.get(), "flur");
  EXPECT_TRUE(logged("neues Quarnivo gefunden: keller [192.168.1.60, qv-60, 4.2]"));
  // Each dead name had its turn, and was asked again only after growing waits, not at every pass.
  int most = 0;
  for (const std::string& name : dead) {
    EXPECT_GE(root.mdns().resolutions(name), 1) << name;
    most = std::max(most, root.mdns().resolutions(name));
  }
  EXPECT_LE(most, 6);
  EXPECT_FALSE(logged("unaufgeloeste mDNS-Dienstnamen"));

  // The full-loss check keeps its pace: both gone, the disturbance follows within two passes of its
  // 20 s.
  const double gone_at = now();
  root.mdns().withdraw(n40);
  root.mdns().withdraw(n60);
  while (!booted("mDNS-Erkennung gestoert: 2 zuvor bekannte Geraete gleichzeitig verschwunden") &&
         now() < gone_at + 120.0) {
    sleep(1.0);
  }
  EXPECT_LE(now() - gone_at, mdns_full_loss_confirm_s + 2 * (resolve_budget_s + 2.0));
}

// A name without an answer is asked again 10, 20, 40, 80, 160 s after its last try ended, not at
// every pass; a request to resolve everything again asks it at once and starts the waits afresh.
TEST_F(NeighbourDiscovery, ANameWithoutAnAnswerIsAskedAfterGrowingWaitsAndAfreshOnRequest) {
  const std::string name = root.mdns().announce(dead_peer("Quarnivo-stumm"));
  const double started = now();
  start();
  std::vector<double> asked;  // when each try began, seconds after the start
  const auto watch_until = [&](double until) {
    while (now() < started + until) {
      sleep(0.5);
      while (static_cast<int>(asked.size()) < root.mdns().resolutions(name)) {
        asked.push_back(now() - started);
      }
    }
  };
  watch_until(400.0);
  std::vector<double> waits;
  for (std::size_t i = 1; i < asked.size(); ++i) {
    waits.push_back(asked[i] - asked[i - 1] - service_resolve_timeout_s);
  }
  EXPECT_EQ(waits, (std::vector<double>{10, 20, 40, 80, 160})) << ::testing::PrintToString(asked);
  ASSERT_FALSE(asked.empty());
  EXPECT_LE(asked.front(), 15.5);

  discover_network_now = true;
  const double requested = now() - started;
  const std::size_t before = asked.size();
  watch_until(requested + 40.0);
  ASSERT_GE(asked.size(), before + 2);
  EXPECT_LE(asked[before] - requested, evaluation_period_s + 1.0);  // seen at the next pass
  EXPECT_EQ(asked[before + 1] - asked[before] - service_resolve_timeout_s, 10.0);
  EXPECT_FALSE(discover_network_now.load());
}

// Beyond the bound new names that never answer are dropped, told once; the known peer stays in
// the registry and is asked first when everything is resolved again.
TEST_F(NeighbourDiscovery, BeyondTheBoundDeadNamesAreDroppedWithOneLineAndTheKnownPeerStays) {
  const std::string n40 = announce(p40);
  start();
  sleep(15.0 + 91.0);
  ASSERT_EQ(kleinerer_nachbar_ip_hostname.get(), "flur");
  std::vector<std::string> dead;
  for (std::size_t i = 0; i < quarnivo_max_unresolved_names + 20; ++i) {
    dead.push_back(root.mdns().announce(dead_peer("Quarnivo-flood-" + std::to_string(1000 + i))));
  }
  sleep(120.0);
  const char* told = "mehr als 512 unaufgeloeste mDNS-Dienstnamen angekuendigt; weitere werden verworfen, bekannte "
                     "Geraete bleiben";
  EXPECT_EQ(count_logged(told), 1);
  EXPECT_EQ(root.mdns().resolutions(dead.front()), 1);
  EXPECT_EQ(root.mdns().resolutions(dead.back()), 0);  // came when none had failed yet: dropped
  discover_network_now = true;
  sleep(11.0);
  EXPECT_EQ(root.mdns().resolutions(n40), 2);
  for (int i = 0; i < 20; ++i) {
    root.mdns().announce(dead_peer("Quarnivo-spaet-" + std::to_string(i)));
  }
  sleep(600.0);
  EXPECT_EQ(count_logged(told), 1);
  EXPECT_EQ(detail(), "1 anderes Quarnivo-Geraet(e) im Subnetz erkannt");
  EXPECT_EQ(kleinerer_nachbar_ip_hostname.get(), "flur");
  EXPECT_FALSE(logged("Quarnivo vermisst"));
}

// The status writer reads the texts while the thread writes them (ThreadSanitizer).
TEST_F(NeighbourDiscovery, TheTextsAreReadWholeWhileTheThreadRuns) {
  announce(p40);
  std::atomic<bool> done{false};
  testing::TestThread reader([&] {
    std::size_t total = 0;
    // At least one read, however late a loaded machine runs the thread.
    do {
      total += discover_network_status.get().size() + discover_network_status_detail.get().size() +
               self_ip_hostname.get().size() + kleinerer_nachbar_ip_hostname.get().size();
      std::this_thread::yield();
    } while (!done.load());
    EXPECT_GT(total, 0U);
  }, [&] { done = true; });
  start();
  sleep(15.0 + 120.0);
  done = true;
  reader.join();
  EXPECT_EQ(status(), "OK");
}

}  // namespace
}  // namespace damvex
