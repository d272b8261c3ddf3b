#pragma once

// The fake WLAN of the discovery's tests: the own device at .50, peers on the fake mDNS, their
// identity documents on the fake HTTP, and the floods a LAN host can announce.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/device/environment_probes.hpp"
#include "foundation/device/network_state.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "network/neighbour_discovery.hpp"
#include "network/network_status.hpp"
#include "platform/http_client.hpp"
#include "support/event_time_fixture.hpp"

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
  // Empty logs and the flags of a start, for a table's next row with a thread of its own.
  void begin_run() {
    root.write("/var/www/html/verbose.log", "");
    root.write("/var/www/html/bootlog.log", "");
    ausfuehrung_hauptprogramm = true;
    discover_network_stop_event.clear();
  }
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
    root.http().on("http://" + p.ip + "/quarnivo_identity.json",
                   [this, p, id, stale](const auto&) { return identity_answer(p, id, stale); });
  }
  HttpResponse identity_answer(const Peer& p, const std::string& id, bool stale = false) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(root.clock().wall().time_since_epoch());
    const nlohmann::ordered_json document = {
        {"schema", 1},         {"product", "Quarnivo"},     {"protocol", "1"},
        {"device_id", id},     {"hostname", p.hostname},    {"version", p.version},
        {"boot_id", "b"},      {"heartbeat", now.count() - (stale ? 600 : 5)}};
    return HttpResponse{.status = 200, .body = document.dump()};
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

const Peer p40{"qv-40", "192.168.1.40", "flur"};
const Peer p60{"qv-60", "192.168.1.60", "keller"};

// A name announced on the LAN whose resolution never answers.
FakeMdnsPeer dead_peer(const std::string& instance) {
  return FakeMdnsPeer{.instance = instance, .ipv4 = {"192.168.1.200"}, .resolve_delay_s = std::nullopt};
}
// A flood of names that never answer, announced before the neighbours and sorted ahead of them in
// the order the fake reports (alphabetically), as a LAN host can make it.
std::vector<std::string> announce_flood(FakeMdns& mdns, int n, const std::string& prefix = "Quarnivo-flood-") {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back(mdns.announce(dead_peer(prefix + std::to_string(100000 + i))));
  }
  return names;
}

class NeighbourDiscoveryFlood : public NeighbourDiscovery {
 protected:
  // Steps through event time until `done` holds or `limit` seconds have passed, noting the oldest
  // heartbeat seen; the seconds it took, none when it did not come.
  std::optional<double> watch(const std::function<bool()>& done, double limit, double step = 5.0) {
    const double from = now();
    while (now() < from + limit) {
      sleep(step);
      oldest_kick = std::max(oldest_kick, now() - THREAD_HEARTBEATS.get().at("discover_network_thread").ts);
      if (done()) {
        return now() - from;
      }
    }
    return std::nullopt;
  }
  double oldest_kick = 0.0;
};

}  // namespace
}  // namespace damvex
