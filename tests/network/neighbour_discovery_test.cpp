#include "network/neighbour_discovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "foundation/device/environment_probes.hpp"
#include "foundation/device/network_state.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "network/discovery_world.hpp"
#include "network/network_status.hpp"
#include "network/quarnivo_service.hpp"
#include "platform/http_client.hpp"
#include "platform/linux/linux_mdns.hpp"
#include "support/event_time_fixture.hpp"
#include "support/mdns_namespace.hpp"
#include "support/test_thread.hpp"

namespace damvex {
namespace {

using Names = std::set<std::string>;

// A bound of three names beside a preferred one, and two places aside: what waits, what comes
// back in its turn with its history, and what is dropped only when both are full.
TEST(QuarnivoServiceListenerBound, NamesBeyondTheBoundWaitAsideAndComeBackWithTheirHistory) {
  QuarnivoServiceListener l(nullptr, {"pref"}, 3, 2);
  for (const char* name : {"pref", "a", "b", "c", "d"}) {
    l.service_added(name);
  }
  EXPECT_EQ(l.counts().counted, 3U);  // the preferred name never counts
  EXPECT_EQ(l.counts().aside, 1U);    // none has failed: the newcomer waits
  EXPECT_EQ(l.snapshot().present_names, (Names{"pref", "a", "b", "c", "d"}));
  EXPECT_EQ(l.snapshot().dirty_names, (Names{"pref", "a", "b", "c"}));
  l.mark_unresolved("a", 0.0);  // a failure lets the waiting name in, and "a" waits aside
  EXPECT_EQ(l.due_names(0.0), (std::vector<std::string>{"pref", "b", "c", "d"}));
  l.service_added("e");  // waits too: no held name has failed
  l.service_added("f");  // both places aside are taken: dropped
  EXPECT_EQ(l.dropped(), 1U);
  EXPECT_EQ(l.snapshot().present_names, (Names{"pref", "a", "b", "c", "d", "e"}));
  l.mark_refused("b");  // "a" comes back, as the longest waiting, with its wait
  EXPECT_EQ(l.due_names(0.0), (std::vector<std::string>{"pref", "c", "d"}));
  EXPECT_EQ(l.due_names(10.0), (std::vector<std::string>{"pref", "a", "c", "d"}));
  l.service_removed("c");  // never asked: forgotten; "e" comes back
  EXPECT_EQ(l.due_names(10.0), (std::vector<std::string>{"pref", "a", "d", "e"}));
  l.service_removed("a");  // asked: its history stays
  EXPECT_EQ(l.counts().gone, 1U);
  l.service_added("a");  // announced again: still waiting its 10 s, not a new name
  EXPECT_EQ(l.due_names(5.0), (std::vector<std::string>{"pref", "d", "e"}));
  EXPECT_EQ(l.due_names(10.0), (std::vector<std::string>{"pref", "a", "d", "e"}));
  EXPECT_EQ(l.counts().gone, 0U);
  EXPECT_LE(l.counts().counted, 3U);
  l.set_preferred({"d"});  // "pref" counts from now on, "d" no more
  EXPECT_EQ(l.due_names(10.0), (std::vector<std::string>{"d", "a", "pref", "e"}));
}

// The order of a pass: preferred and accepted names first, then new names in their order with
// every second place for the retry due longest, refused names last, also after an update and a
// request to resolve all again; the waits double from 10 s to 900 s, a new announcement keeps
// them, `mark_all_dirty` starts them afresh.
TEST(QuarnivoServiceListenerRetry, RetriesShareThePassWithNewNamesAndRefusedOnesComeLast) {
  QuarnivoServiceListener l;
  for (const char* name : {"z-old", "y", "x-new"}) {
    l.service_added(name);
  }
  l.service_added("k");
  l.mark_accepted("k");
  l.service_added("own");
  l.mark_refused("own");
  l.service_updated("k");
  l.service_updated("own");
  EXPECT_EQ(l.due_names(0.0), (std::vector<std::string>{"k", "z-old", "y", "x-new", "own"}));
  l.mark_accepted("k");
  l.mark_refused("own");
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
  for (const char* name : {"w1", "w2", "w3"}) {
    l.service_added(name);
  }
  EXPECT_EQ(l.due_names(t), (std::vector<std::string>{"z-old", "w1", "x-new", "w2", "w3"}));
  l.mark_all_dirty();
  EXPECT_EQ(l.due_names(0.0), (std::vector<std::string>{"k", "z-old", "w1", "y", "w2", "x-new", "w3", "own"}));
  l.mark_unresolved("y", 0.0);
  EXPECT_EQ(l.next_due(), 0.0);
  for (const char* name : {"k", "z-old", "x-new", "w1", "w2", "w3", "own"}) {
    l.mark_accepted(name);
  }
  EXPECT_EQ(l.next_due(), 10.0);
}

// Any LAN host can make up peers that pass the identity check, each with an id of its own: of
// those gone missing only the most recent are kept, and one back is still told as back.
using DiscoveryInventoryBound = testing::RootTest;
TEST_F(DiscoveryInventoryBound, MissingDevicesAreKeptUpToTheirBoundTheLongestMissingGoingFirst) {
  DiscoveryInventory inventory;
  PeerRegistry all;
  for (std::size_t i = 0; i < max_missing_devices + 44; ++i) {
    const std::string id = "qv-" + std::to_string(1000 + i);
    all["Quarnivo-" + id] = PeerRecord{id, "192.168.1.2", "p", "", std::nullopt};
  }
  log_inventory_events(inventory, all, 0.0);
  for (auto it = all.begin(); it != all.end(); ++it) {
    PeerRegistry fewer(std::next(it), all.end());
    log_inventory_events(inventory, fewer, static_cast<double>(std::distance(all.begin(), it)));
  }
  EXPECT_EQ(inventory.missing_devices.size(), max_missing_devices);
  EXPECT_EQ(inventory.missing_devices.count("qv-1000"), 0U);
  const std::string last = "qv-" + std::to_string(1000 + max_missing_devices + 43);
  log_inventory_events(inventory, PeerRegistry{{"Quarnivo-" + last, all.rbegin()->second}}, 9999.0);
  EXPECT_EQ(inventory.missing_devices.count(last), 0U);
  EXPECT_NE(root.read("/var/www/html/verbose.log").find("Quarnivo wieder verfuegbar: p [192.168.1.2, " + last),
            std::string::npos);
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
    begin_run();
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

// A peer whose identity check failed is asked again after the growing waits and accepted once its
// document answers; a name refused for its TXT record only when it is reported anew or all names
// are asked again.
TEST_F(NeighbourDiscovery, AFailedIdentityCheckIsRetriedAfterGrowingWaitsAndARefusedNameWhenReportedAnew) {
  const std::string name = announce(p40);
  serve_identity(p40, "qv-99");
  const std::string foreign = root.mdns().announce(FakeMdnsPeer{
      .instance = "Drucker", .txt = {"product=Andere", "protocol=1"}, .ipv4 = {"192.168.1.70"}});
  start();
  sleep(15.0 + 60.0);
  EXPECT_EQ(root.mdns().resolutions(name), 3);  // at 15, 25 and 45 s
  EXPECT_EQ(count_logged("Identity-Verifikation http://192.168.1.40/quarnivo_identity.json fehlgeschlagen: "
                         "identity_mismatch"), 3);
  serve_identity(p40);
  sleep(60.0);
  EXPECT_EQ(root.mdns().resolutions(name), 4);
  EXPECT_TRUE(booted("Initialer mDNS-Bestand abgeschlossen: 1 anderes Quarnivo-Geraet(e) erkannt"));
  EXPECT_EQ(kleinerer_nachbar_ip_hostname.get(), "flur");
  EXPECT_EQ(root.mdns().resolutions(foreign), 1);
  sleep(900.0);
  EXPECT_EQ(root.mdns().resolutions(foreign), 1);
  EXPECT_EQ(root.mdns().resolutions(name), 4);
  root.mdns().announce(FakeMdnsPeer{
      .instance = "Drucker", .txt = {"product=Andere", "protocol=2"}, .ipv4 = {"192.168.1.70"}});
  sleep(5.0);
  EXPECT_EQ(root.mdns().resolutions(foreign), 2);
  discover_network_now = true;
  sleep(60.0);
  EXPECT_EQ(root.mdns().resolutions(foreign), 3);
  EXPECT_EQ(root.mdns().resolutions(name), 5);
  EXPECT_FALSE(discover_network_now.load());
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

// The facility reports what it saw at one moment one name at a time, and a loaded machine may
// pause between them: two peers that leave together are still one full loss of both, whether the
// first report wakes the thread from its sleep or comes when a pass is due anyway (every 10 s
// from 105 s: the offsets step across one).
TEST_F(NeighbourDiscovery, TwoPeersThatLeaveTogetherAreOneFullLossOfBothWhateverTheLoad) {
  root.mdns().set_delivery_pause(0.03);
  for (int offset = 0; offset < 10; ++offset) {
    SCOPED_TRACE(offset);
    begin_run();
    const std::string n40 = announce(p40);
    const std::string n60 = announce(p60);
    start();
    sleep(15.0 + 91.0 + offset);
    ASSERT_TRUE(booted("Initialer mDNS-Bestand abgeschlossen: 2 anderes Quarnivo-Geraet(e) erkannt"));
    root.mdns().withdraw(n40);
    root.mdns().withdraw(n60);
    sleep(35.0);
    EXPECT_TRUE(booted("mDNS-Erkennung gestoert: 2 zuvor bekannte Geraete gleichzeitig verschwunden")) << bootlog();
    EXPECT_FALSE(logged("Quarnivo vermisst"));
    stop();
  }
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
  EXPECT_LE(most, 8);  // at 0 s and after waits of 10 to 640 s: 1270 s in all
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


// At the device's start a neighbour never seen before sits behind the whole flood in the order the
// facility reports: resolved four at a time, with half the places left to new names whatever the
// retries, it is found and evaluated in time, and the heartbeat stays young.
TEST_F(NeighbourDiscoveryFlood, ANeighbourBehindAFloodAtTheStartIsFoundInTime) {
  struct Case {
    int dead;
    double within_s;
  } const cases[] = {{1000, 1800.0}, {5000, 7200.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dead);
    begin_run();
    groesserer_nachbar_ip_hostname.set("127.0.0.1");
    oldest_kick = 0.0;
    const std::vector<std::string> dead = announce_flood(root.mdns(), c.dead, "Quarnivo-flood-" + std::to_string(c.dead) + "-");
    const std::string n60 = announce(p60);
    start();
    const std::optional<double> found = watch([&] {
      return detail() == "1 anderes Quarnivo-Geraet(e) im Subnetz erkannt" && groesserer_nachbar_ip_hostname.get() == "keller";
    }, c.within_s);
    ASSERT_TRUE(found) << verbose().substr(0, 4000);
    std::cout << c.dead << " dead names ahead: the neighbour found and evaluated after " << *found << " s\n";
    EXPECT_LE(oldest_kick, 60.0);
    EXPECT_LE(root.mdns().most_resolved_at_once(), resolves_at_once);
    stop();
    for (const std::string& name : dead) {
      root.mdns().withdraw(name);
    }
    root.mdns().withdraw(n60);
  }
}

// The neighbours found behind a flood are asked first by every new listener: after an address
// change and after a daemon restart both are in the first window, after a full loss they count as
// back within two windows of their return, and one gone for good is confirmed lost and mailed.
TEST_F(NeighbourDiscoveryFlood, KnownNeighboursAreFoundFirstAtEveryInitialisationDuringAFlood) {
  announce_flood(root.mdns(), 1000);
  std::string n40 = announce(p40);
  std::string n60 = announce(p60);
  start();
  ASSERT_TRUE(watch([&] { return detail() == "2 anderes Quarnivo-Geraet(e) im Subnetz erkannt"; }, 1800.0));

  set_ip({.out = "3: wlan0    inet 192.168.1.51/24 brd 192.168.1.255 scope global wlan0\n"});
  root.routing().set_source_address("192.168.1.51");
  ASSERT_TRUE(watch([&] { return logged("mDNS aktiv auf 192.168.1.51"); }, 60.0, 1.0));
  const std::optional<double> moved = watch([&] { return logged("mDNS-Neusammlung abgeschlossen:"); }, 200.0, 1.0);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(logged("mDNS-Neusammlung abgeschlossen: 2 Geraet(e)")) << verbose().substr(verbose().size() - 3000);
  EXPECT_LE(*moved, collection_maximum_s);

  root.write("/var/www/html/verbose.log", "");
  root.mdns().lose_daemon("Daemon connection failed");
  ASSERT_TRUE(watch([&] { return logged("technisch neu initialisiert (Generation 3)"); }, 60.0, 1.0));
  ASSERT_TRUE(watch([&] { return logged("mDNS-Neusammlung abgeschlossen:"); }, 200.0, 1.0));
  EXPECT_TRUE(logged("mDNS-Neusammlung abgeschlossen: 2 Geraet(e)")) << verbose().substr(verbose().size() - 3000);
  EXPECT_FALSE(booted("mDNS-Erkennung gestoert"));

  root.mdns().withdraw(n40);
  root.mdns().withdraw(n60);
  ASSERT_TRUE(watch([&] { return booted("mDNS-Erkennung gestoert: 2 zuvor bekannte Geraete"); }, 60.0, 1.0));
  sleep(60.0);
  n40 = announce(p40);
  n60 = announce(p60);
  const std::optional<double> back = watch([&] { return booted("mDNS-Erkennung wiederhergestellt: 2 Geraete"); }, 3600.0, 1.0);
  ASSERT_TRUE(back) << verbose().substr(verbose().size() - 3000);
  EXPECT_LE(*back, 2 * (collection_maximum_s + retry_delay_start_s));
  EXPECT_TRUE(root.queued_mails().empty());

  serve_identity(p40, "qv-99");  // gone for good: its address answers for another device
  root.mdns().withdraw(n40);
  ASSERT_TRUE(watch([&] { return logged("direkter unterer Nachbar seit mindestens 600s nicht erreichbar; Verlust "
                                        "bestaetigt: flur"); }, 900.0));
  EXPECT_EQ(root.queued_mails().size(), 1U);
  EXPECT_EQ(kleinerer_nachbar_ip_hostname.get(), "keller");
  EXPECT_LE(oldest_kick, 60.0);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool heap_measurable = false;  // the sanitizers' allocators keep freed memory aside
#else
constexpr bool heap_measurable = true;
#endif

std::size_t heap_in_use() { return ::mallinfo2().uordblks; }

// A stream of fresh names far faster than they can be resolved, each withdrawn again so that at
// most 4000 are announced at once: what the listener holds stays within its bounds at every
// sample, the heap does not grow with the names that passed, and the neighbour stays watched.
TEST_F(NeighbourDiscoveryFlood, AHundredThousandNamesComingAndGoingKeepTheListenerAndTheHeapBounded) {
  announce(p60);
  start();
  sleep(15.0 + 91.0);
  ASSERT_EQ(groesserer_nachbar_ip_hostname.get(), "keller");
  const std::size_t heap_before = heap_in_use();
  std::deque<std::string> present;
  QuarnivoServiceListener::Counts most;
  int announced = 0;
  for (int second = 0; second < 3600; ++second) {
    for (int k = 0; k < 28; ++k) {
      present.push_back(root.mdns().announce(dead_peer("Quarnivo-churn-" + std::to_string(announced++))));
      if (present.size() > 4000) {
        root.mdns().withdraw(present.front());
        present.pop_front();
      }
    }
    sleep(1.0);
    const QuarnivoServiceListener::Counts c = quarnivo_listener_counts();
    most.counted = std::max(most.counted, c.counted);
    most.held = std::max(most.held, c.held);
    most.aside = std::max(most.aside, c.aside + c.gone);
    oldest_kick = std::max(oldest_kick, now() - THREAD_HEARTBEATS.get().at("discover_network_thread").ts);
  }
  EXPECT_GE(announced, 100000);
  EXPECT_LE(most.counted, quarnivo_max_names);
  EXPECT_LE(most.held, quarnivo_max_names + quarnivo_max_preferred_names);
  EXPECT_LE(most.aside, quarnivo_max_stored_names);
  EXPECT_LE(oldest_kick, 60.0);
  EXPECT_EQ(detail(), "1 anderes Quarnivo-Geraet(e) im Subnetz erkannt");
  EXPECT_FALSE(logged("Quarnivo vermisst"));
  for (const std::string& name : present) {
    root.mdns().withdraw(name);
  }
  sleep(10.0);
  const std::size_t heap_after = heap_in_use();
  std::cout << "listener at most: " << most.counted << " counted, " << most.aside << " aside or gone; heap "
            << heap_before << " -> " << heap_after << " bytes in use\n";
  if (heap_measurable) {
    EXPECT_LT(heap_after, heap_before + 2 * 1024 * 1024);
  }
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
  for (std::size_t i = 0; i < quarnivo_max_names + quarnivo_max_stored_names + 20; ++i) {
    dead.push_back(root.mdns().announce(dead_peer("Quarnivo-flood-" + std::to_string(1000 + i))));
  }
  sleep(120.0);
  const char* told = "mehr als 8192 unaufgeloeste mDNS-Dienstnamen angekuendigt; weitere werden verworfen, bekannte "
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

// Against a real avahi-daemon in a namespace of its own, with one real neighbour at 10.77.0.2;
// the clock runs ten times as fast as real time, the rest of the device is the fake one.
class DiscoveryNamespaceScenario : public testing::LifecycleTest {
 protected:
  void SetUp() override {
    if (!testing::inside_mdns_namespace()) {
      GTEST_SKIP() << "runs only inside the namespace that DiscoveryNamespace makes";
    }
    world = std::make_unique<testing::MdnsNamespace>(root);
  }
  void TearDown() override {
    discover_network_stop_event.set();
    for (int i = 0; i < 2000 && discover_network_thread_running.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    root.fake().use_mdns(nullptr);
  }

  std::unique_ptr<testing::MdnsNamespace::Peer> publish_neighbour() {
    return world->publish_peer("Quarnivo-qv-02", "quarnivo-qv-02.local", testing::MdnsNamespace::peer_ipv4, 80,
                               {"product=Quarnivo", "protocol=1", "device_id=qv-02", "version=4.2",
                                "hostname=nachbar", "identity_path=/quarnivo_identity.json"});
  }
  // The neighbour's document; every other address of the subnet refuses the connection.
  void serve_neighbour() {
    root.http().on("http://10.77.0.2/quarnivo_identity.json", [this](const auto&) -> HttpResponse {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(root.clock().wall().time_since_epoch());
      const nlohmann::ordered_json document = {
          {"schema", 1},       {"product", "Quarnivo"}, {"protocol", "1"}, {"device_id", "qv-02"},
          {"hostname", "nachbar"}, {"version", "4.2"},  {"boot_id", "b"},  {"heartbeat", now.count() - 5}};
      return HttpResponse{.status = 200, .body = document.dump()};
    });
  }
  // Starts the discovery thread over the daemon; the clock's time then.
  double start_discovery() {
    const std::string listing = std::to_string(world->interface_index()) +
                                ": dmx0    inet 10.77.0.1/24 brd 10.77.0.255 scope global dmx0\n";
    root.runner().on_call([listing](const FakeProcesses::Call& call) -> std::optional<FakeProcesses::Reply> {
      if (call.program() == "ip") {
        return FakeProcesses::Reply{.out = listing};
      }
      if (call.program() == "ping") {
        return FakeProcesses::Reply{.out = "64 bytes from 10.77.0.254: icmp_seq=1 ttl=64 time=1.2 ms\n"};
      }
      if (call.program() == "dig") {
        return FakeProcesses::Reply{.rc = 9};
      }
      return std::nullopt;
    });
    ausfuehrung_hauptprogramm = true;
    discover_network_stop_event.clear();
    wlan_down = false;
    gateway_ip.set("10.77.0.254");
    sn_hex.set("00000000c0ffee01");
    groesserer_nachbar_ip_hostname.set("127.0.0.1");
    root.routing().set_source_address(testing::MdnsNamespace::own_ipv4);
    mdns = std::make_unique<LinuxMdns>(root.clock());
    root.fake().use_mdns(mdns.get());
    root.clock().set_mode(FakeClock::Mode::FreeRunning, 10.0);
    const double started = root.clock().monotonic();
    start_thread("discover_network_thread", discover_network_thread);
    return started;
  }
  // Waits (real time) until the neighbour is the higher one; whether it came.
  bool neighbour_found_within(double real_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(real_seconds);
    while (groesserer_nachbar_ip_hostname.get() != "nachbar" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return groesserer_nachbar_ip_hostname.get() == "nachbar";
  }

  std::unique_ptr<testing::MdnsNamespace> world;
  std::unique_ptr<LinuxMdns> mdns;
};

// 600 names that never resolve (more than the listener once kept), in whatever order the daemon
// reports them.
TEST_F(DiscoveryNamespaceScenario, ANeighbourBehindSixHundredNamesThatNeverResolveIsFound) {
  std::vector<std::string> dead;
  for (int i = 0; i < 600; ++i) {
    dead.push_back("Quarnivo-flood-" + std::to_string(1000 + i));
  }
  world->add_unresolvable_services(dead, "_quarnivo._tcp");
  world->start_daemon();
  auto peer = publish_neighbour();
  serve_neighbour();
  const double started = start_discovery();
  ASSERT_TRUE(neighbour_found_within(100.0)) << verbose().substr(0, 3000);
  const double took = root.clock().monotonic() - started - discovery_start_delay_s;
  const QuarnivoServiceListener::Counts held = quarnivo_listener_counts();
  std::cout << "neighbour behind 600 names that never resolve found " << took << " s after the start delay ("
            << held.held << " names held)\n";
  EXPECT_GE(held.held, 600U);  // the daemon reported the flood
}

// A host of the subnet announces names that resolve to it and whose documents are refused, and
// the neighbour comes five minutes later, when every one of them has failed its check, some more
// than once: the names never checked share each pass with the retries, so it is checked and found
// at once.
TEST_F(DiscoveryNamespaceScenario, ANeighbourAfterNamesThatFailTheirCheckIsFound) {
  std::vector<std::string> flood;
  std::vector<std::vector<std::string>> txt;
  for (int i = 0; i < 500; ++i) {
    const std::string tag = std::to_string(1000 + i);
    flood.push_back("Quarnivo-flut-" + tag);
    txt.push_back({"product=Quarnivo", "protocol=1", "device_id=qv-flut-" + tag, "identity_path=/quarnivo_identity.json"});
  }
  world->add_services_on("flut.local", flood, "_quarnivo._tcp", txt);
  world->start_daemon();
  auto flood_host = world->publish_address("flut.local", "10.77.0.3");
  serve_neighbour();
  const double started = start_discovery();
  while (root.clock().monotonic() < started + 300.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int refused = count_logged("Identity-Verifikation http://10.77.0.3/quarnivo_identity.json fehlgeschlagen");
  auto peer = publish_neighbour();
  const double published = root.clock().monotonic();
  ASSERT_TRUE(neighbour_found_within(60.0)) << verbose().substr(verbose().size() - 3000);
  const double took = root.clock().monotonic() - published;
  std::cout << "neighbour published after " << refused << " refused checks of 500 names found " << took
            << " s later\n";
  EXPECT_GE(refused, 500);  // the daemon's names resolved, and each was checked
  EXPECT_LE(took, 60.0);
}

// Runs the scenario in a fresh namespace and passes on the line it printed from `told` on.
void run_discovery_scenario(const std::string& scenario, const std::string& told) {
  if (const auto reason = testing::mdns_namespace_unavailable()) {
    GTEST_SKIP() << "no mDNS namespace here: " << *reason;
  }
  const testing::ProgramOutput out = testing::run_in_mdns_namespace("DiscoveryNamespaceScenario." + scenario, 150.0);
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_NE(out.out.find("[  PASSED  ] 1 test"), std::string::npos) << out.out << out.err;
  const std::size_t line = out.out.find(told);
  if (line != std::string::npos) {
    std::cout << out.out.substr(line, out.out.find('\n', line) - line) << "\n";
  }
}

TEST(DiscoveryNamespace, ANeighbourBehindSixHundredNamesThatNeverResolveIsFound) {
  run_discovery_scenario("ANeighbourBehindSixHundredNamesThatNeverResolveIsFound", "neighbour behind 600");
}

TEST(DiscoveryNamespace, ANeighbourAfterNamesThatFailTheirCheckIsFound) {
  run_discovery_scenario("ANeighbourAfterNamesThatFailTheirCheckIsFound", "neighbour published after");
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
