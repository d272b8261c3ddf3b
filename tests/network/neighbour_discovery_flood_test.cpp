#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "network/discovery_world.hpp"
#include "network/neighbour_discovery.hpp"
#include "network/quarnivo_service.hpp"
#include "platform/fake/fake_http_client.hpp"

namespace damvex {
namespace {

// A name whose resolution showed a peer to check goes first in the next pass when its check did
// not fit, after the preferred and accepted names, and only until it is asked again.
TEST(QuarnivoServiceListenerCheck, ANameWhoseCheckIsWaitingIsAskedFirstAfterThePreferredOnes) {
  QuarnivoServiceListener l(nullptr, {"pref"});
  for (const char* name : {"pref", "a", "b", "waiting", "r"}) {
    l.service_added(name);
  }
  l.mark_unresolved("r", 0.0);
  l.mark_check_waiting("waiting");
  EXPECT_EQ(l.due_names(10.0), (std::vector<std::string>{"pref", "waiting", "r", "a", "b"}));
  EXPECT_EQ(l.next_due(), 0.0);
  l.mark_unresolved("waiting", 10.0);  // its check failed: a retry like any other
  EXPECT_EQ(l.due_names(20.0), (std::vector<std::string>{"pref", "r", "a", "waiting", "b"}));
  l.mark_check_waiting("a");
  l.service_removed("a");
  l.service_added("a");  // withdrawn and announced again: a name asked before, due at once, not first
  EXPECT_EQ(l.due_names(20.0), (std::vector<std::string>{"pref", "a", "b", "r", "waiting"}));
  l.mark_check_waiting("b");
  l.mark_accepted("b");
  l.mark_check_waiting("b");  // clean: nothing to wait for
  EXPECT_EQ(l.due_names(20.0), (std::vector<std::string>{"pref", "a", "r", "waiting"}));
}

// What the documents of a flood's names do when they are asked.
enum class FloodDocument {
  refused,  // nothing listens: the connection is refused at once
  error,    // a web server that answers 500
  hangs,    // a server that holds the request to its whole deadline
  half_hang,  // every second address holds them, the others refuse at once: the checks of a
              // round end at different times, and the round waits for the last
};

// Names a LAN host announces that resolve into the own subnet, each with a device id of its own,
// spread over the addresses .100 to .199 and sorted ahead of the neighbours in the order the fake
// reports; with `every_second_dead` every second one never answers its resolution.
std::vector<std::string> announce_resolving_flood(FakeMdns& mdns, int n, bool every_second_dead = false) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    const std::string tag = std::to_string(100000 + i);
    if (every_second_dead && i % 2 == 1) {
      names.push_back(mdns.announce(dead_peer("Quarnivo-flut-" + tag)));
      continue;
    }
    names.push_back(mdns.announce(FakeMdnsPeer{
        .instance = "Quarnivo-flut-" + tag,
        .txt = {"product=Quarnivo", "protocol=1", "device_id=qv-flut-" + tag, "hostname=flut" + tag,
                "identity_path=/quarnivo_identity.json"},
        .ipv4 = {"192.168.1." + std::to_string(100 + i % 100)},
        .resolve_delay_s = 0.5}));
  }
  return names;
}

class NeighbourDiscoveryCheckFlood : public NeighbourDiscoveryFlood {
 protected:
  // The flood's addresses (.100 to .199) answer as `document` says; the neighbours' own handlers,
  // registered later, win for their addresses.
  void serve_flood_documents(FloodDocument document) {
    if (document == FloodDocument::refused) {
      return;  // no handler: a refused connection
    }
    if (document == FloodDocument::error) {
      root.http().on("http://192.168.1.1",
                     [](const auto&) { return HttpResponse{.status = 500, .body = "Internal Server Error"}; });
      return;
    }
    const auto hang = [this](const FakeHttpClient::Request& r) -> HttpResponse {
      const int now_held = ++held_;
      int most = most_held_.load();
      while (now_held > most && !most_held_.compare_exchange_weak(most, now_held)) {
      }
      root.clock().sleep(r.connect_timeout_s + r.idle_timeout_s);
      --held_;
      throw HttpError(HttpError::Kind::timeout, "Operation timed out after 4000 milliseconds");
    };
    if (document == FloodDocument::hangs) {
      root.http().on("http://192.168.1.1", hang);
      return;
    }
    for (int address = 100; address < 200; address += 2) {
      root.http().on("http://192.168.1." + std::to_string(address) + "/", hang);
    }
  }
  // The peer's document is refused at its first request and answers from then on.
  void serve_identity_failing_once(const Peer& p) {
    root.http().on("http://" + p.ip + "/quarnivo_identity.json", [this, p](const auto&) {
      if (neighbour_asked_.fetch_add(1) == 0) {
        throw HttpError(HttpError::Kind::connect, "Failed to connect: Connection refused");
      }
      return identity_answer(p, p.id);
    });
  }
  // The documents that hang, held at once at most.
  int most_held() const { return most_held_.load(); }

  std::atomic<int> neighbour_asked_{0};

 private:
  std::atomic<int> held_{0};
  std::atomic<int> most_held_{0};
};

struct FloodCase {
  const char* label;
  int names;
  FloodDocument document;
  double within_s = 1800.0;
  bool every_second_dead = false;
  bool neighbour_fails_once = false;
  bool flood_after_neighbour = false;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.label; }

class NeighbourBehindACheckFlood : public NeighbourDiscoveryCheckFlood,
                                   public ::testing::WithParamInterface<FloodCase> {};

// A LAN host announces names that resolve into the subnet and fail their identity check. Their
// checks share each pass with the names never checked, several checks fit in a pass and the
// checks of a round run at once, so that a neighbour announced after them, one never seen before,
// is found and evaluated in time, and the heartbeat stays young. The limits follow from a pass of
// about 5 s: documents refused at once, or answered with an error, cost what their resolutions
// cost; documents that hang cost their whole 4 s, four at once, half of the places going to the
// names asked again.
TEST_P(NeighbourBehindACheckFlood, IsFoundAndEvaluatedInTime) {
  const FloodCase& c = GetParam();
  serve_flood_documents(c.document);
  if (!c.flood_after_neighbour) {
    announce_resolving_flood(root.mdns(), c.names, c.every_second_dead);
  }
  const std::string n60 = announce(p60);
  if (c.neighbour_fails_once) {
    serve_identity_failing_once(p60);
  }
  start();
  if (c.flood_after_neighbour) {
    sleep(discovery_start_delay_s + 5.0);
    announce_resolving_flood(root.mdns(), c.names, c.every_second_dead);
  }
  const auto evaluated = [&] {
    return detail() == "1 anderes Quarnivo-Geraet(e) im Subnetz erkannt" && groesserer_nachbar_ip_hostname.get() == "keller";
  };
  const std::optional<double> found = watch(evaluated, c.within_s);
  ASSERT_TRUE(found) << verbose().substr(0, 3000);
  std::cout << c.label << ": the neighbour found and evaluated after " << *found << " s\n";
  EXPECT_LE(oldest_kick, 60.0);
  EXPECT_LE(root.mdns().most_resolved_at_once(), resolves_at_once);
  EXPECT_FALSE(logged("unaufgeloeste mDNS-Dienstnamen"));
  if (c.document == FloodDocument::hangs || c.document == FloodDocument::half_hang) {
    EXPECT_GE(most_held(), 2);
    EXPECT_LE(most_held(), static_cast<int>(resolves_at_once));
  }
  if (c.neighbour_fails_once) {
    EXPECT_TRUE(logged("Identity-Verifikation http://192.168.1.60/quarnivo_identity.json fehlgeschlagen: unreachable: "
                       "damvex::HttpError: Failed to connect: Connection refused"));
    EXPECT_GE(neighbour_asked_.load(), 2);
  }
  if (c.flood_after_neighbour) {
    // Found in its first window and watched on through the flood; the passes keep their pace, so
    // that its loss is confirmed within two passes of 20 s, a pass overrunning its budget by one
    // check's deadline at most.
    EXPECT_TRUE(logged("Geraeteuebersicht (initial, 1): keller [192.168.1.60, qv-60, 4.2]"));
    EXPECT_FALSE(watch([&] { return !evaluated(); }, 600.0));
    EXPECT_FALSE(logged("Quarnivo vermisst"));
    EXPECT_LE(oldest_kick, 60.0);
    root.mdns().withdraw(n60);
    const std::optional<double> lost =
        watch([&] { return booted("mDNS-Erkennung gestoert: 1 zuvor bekannte Geraete"); }, 120.0, 1.0);
    ASSERT_TRUE(lost);
    EXPECT_LE(*lost, mdns_full_loss_confirm_s + 2 * (2 * resolve_budget_s + 1.0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flood, NeighbourBehindACheckFlood,
    ::testing::Values(FloodCase{"refused_100", 100, FloodDocument::refused},
                      FloodCase{"refused_1000", 1000, FloodDocument::refused},
                      FloodCase{"refused_4000", 4000, FloodDocument::refused},
                      FloodCase{"error_100", 100, FloodDocument::error},
                      FloodCase{"error_1000", 1000, FloodDocument::error},
                      FloodCase{"error_4000", 4000, FloodDocument::error},
                      FloodCase{"hangs_100", 100, FloodDocument::hangs, 600.0},
                      FloodCase{"hangs_400", 400, FloodDocument::hangs},
                      FloodCase{"hangs_1000", 1000, FloodDocument::hangs, 3600.0},
                      FloodCase{"hangs_4000", 4000, FloodDocument::hangs, 14400.0},
                      FloodCase{"half_hang_100", 100, FloodDocument::half_hang, 600.0},
                      FloodCase{"half_hang_1000", 1000, FloodDocument::half_hang, 3600.0},
                      FloodCase{"neighbour_fails_once_100", 100, FloodDocument::refused, 1800.0, false, true},
                      FloodCase{"neighbour_fails_once_1000", 1000, FloodDocument::refused, 1800.0, false, true},
                      FloodCase{"neighbour_fails_once_4000", 4000, FloodDocument::refused, 3600.0, false, true},
                      FloodCase{"half_dead_100", 100, FloodDocument::refused, 600.0, true},
                      FloodCase{"half_dead_1000", 1000, FloodDocument::refused, 2400.0, true},
                      FloodCase{"half_dead_4000", 4000, FloodDocument::refused, 9000.0, true},
                      FloodCase{"hangs_after_the_neighbour_100", 100, FloodDocument::hangs, 200.0, false, false, true},
                      FloodCase{"hangs_after_the_neighbour_1000", 1000, FloodDocument::hangs, 200.0, false, false, true},
                      FloodCase{"hangs_after_the_neighbour_4000", 4000, FloodDocument::hangs, 200.0, false, false, true}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.label); });

// An accepted neighbour asked again during a flood (an update of its announcement) whose document
// fails keeps its record, so that nobody misses it, and is asked again after its growing waits
// ahead of the flood until its document answers.
TEST_F(NeighbourDiscoveryCheckFlood, AnAcceptedPeerWhoseDocumentFailsKeepsItsPlaceAndIsAcceptedWhenItAnswers) {
  const std::string n40 = announce(p40);
  start();
  ASSERT_TRUE(watch([&] { return kleinerer_nachbar_ip_hostname.get() == "flur"; }, 200.0));
  serve_flood_documents(FloodDocument::refused);
  announce_resolving_flood(root.mdns(), 1000);
  sleep(30.0);
  const int before = root.mdns().resolutions(n40);
  announce(Peer{"qv-40", "192.168.1.40", "flur", "4.3"});  // updated: asked again, first
  root.http().on("http://192.168.1.40/quarnivo_identity.json",
                 [](const auto&) { return HttpResponse{.status = 500, .body = "Internal Server Error"}; });
  const char* failed = "Identity-Verifikation http://192.168.1.40/quarnivo_identity.json fehlgeschlagen: unreachable: HTTP 500";
  ASSERT_TRUE(watch([&] { return logged(failed); }, 10.0, 1.0));
  sleep(60.0);
  // Asked at once and after 10 and 20 s (each wait counted from the end of its pass), not held up
  // by the flood.
  EXPECT_GE(count_logged(failed), 3);
  EXPECT_LE(count_logged(failed), 4);
  EXPECT_EQ(detail(), "1 anderes Quarnivo-Geraet(e) im Subnetz erkannt");
  EXPECT_EQ(kleinerer_nachbar_ip_hostname.get(), "flur");
  EXPECT_FALSE(logged("Quarnivo vermisst"));
  EXPECT_FALSE(logged("Quarnivo-Daten aktualisiert"));  // the old record stands while it fails

  serve_identity(Peer{"qv-40", "192.168.1.40", "flur", "4.3"});
  ASSERT_TRUE(watch([&] { return logged("Quarnivo-Daten aktualisiert: vorher=flur [192.168.1.40, qv-40, 4.2]; jetzt=flur "
                                        "[192.168.1.40, qv-40, 4.3]"); }, 120.0, 1.0));
  const int accepted_at = root.mdns().resolutions(n40);
  EXPECT_GE(accepted_at - before, 4);
  sleep(900.0);
  EXPECT_EQ(root.mdns().resolutions(n40), accepted_at);  // accepted: not asked again
  EXPECT_EQ(detail(), "1 anderes Quarnivo-Geraet(e) im Subnetz erkannt");
  EXPECT_FALSE(logged("Quarnivo vermisst"));
  EXPECT_LE(oldest_kick, 60.0);
}

}  // namespace
}  // namespace damvex
