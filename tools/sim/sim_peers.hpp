#pragma once

#include <optional>

#include "sim_plant.hpp"
#include "sim_platform.hpp"

// Devices of the same kind in the simulated WLAN: announced on the fake mDNS beside the own
// address 192.168.1.50, each answering its identity document with a fresh heartbeat.

namespace damvex::sim {

inline constexpr int max_sim_peers = 10;

// Peer k (from 0) is "sim-peer-<k+1>" at 192.168.1.<40 + 20 k>. With `answer`, each sends that
// hostile body in place of its identity document.
void announce_sim_peers(SimPlatform& sim, int count, std::optional<AnswerKind> answer = std::nullopt);

}  // namespace damvex::sim
