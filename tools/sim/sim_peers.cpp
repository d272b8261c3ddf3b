/*
 * Registers simulated neighbours in two places of the fake platform: an HTTP handler that serves
 * the identity document and an mDNS announcement that leads to it. Both are built from the same
 * id, host name and address, so what a peer announces matches what it answers.
 */
#include "sim_peers.hpp"

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"

namespace damvex::sim {

void announce_sim_peers(SimPlatform& sim, int count, std::optional<AnswerKind> answer) {
  for (int k = 0; k < count && k < max_sim_peers; ++k) {
    const std::string n = std::to_string(k + 1);
    const std::string id = "qv-simpeer" + n;
    // Steps of 20 from 40 pass over the own address .50: 40, 60, 80 and so on. The tenth peer gets
    // 220; from the twelfth on the octet would exceed 255.
    const std::string ip = "192.168.1." + std::to_string(40 + 20 * k);
    const std::string hostname = "sim-peer-" + n;
    // The handler runs after this function has returned, so it holds copies of the strings and a
    // pointer to the clock; `sim` must outlive it.
    FakeClock* clock = &sim.fake.clock;
    sim.fake.http.on("http://" + ip + "/quarnivo_identity.json", [clock, id, hostname, answer](const auto&) {
      // Read at each request, so the heartbeat follows the fake clock.
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock->wall().time_since_epoch());
      const nlohmann::ordered_json document = {{"schema", 1},        {"product", "Quarnivo"}, {"protocol", "1"},
                                               {"device_id", id},    {"hostname", hostname},  {"version", "sim"},
                                               {"boot_id", "sim-" + id}, {"heartbeat", now.count()}};
      return HttpResponse{200, answer ? hostile_body(*answer, document.dump()) : document.dump()};
    });
    sim.fake.mdns.announce(FakeMdnsPeer{.instance = "Quarnivo-simpeer" + n,
                                        .txt = {"product=Quarnivo", "protocol=1", "device_id=" + id, "version=sim",
                                                "hostname=" + hostname, "identity_path=/quarnivo_identity.json",
                                                "identity_schema=1"},
                                        .ipv4 = {ip},
                                        .host = "quarnivo-simpeer" + n + ".local."});
  }
}

}  // namespace damvex::sim
