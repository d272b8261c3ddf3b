#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/guarded.hpp"

namespace damvex {

// One entry of the heartbeat table.
struct HeartbeatEntry {
  double ts = 0.0;  // monotonic seconds of the last kick; 0.0 = never kicked
  long cnt = 0;     // kicks so far
};

// Supervised threads report that they are alive by kicking the key named after them. The table
// and its lock are one guarded value (`THREAD_HEARTBEATS` with `THREAD_HEARTBEATS_LOCK`).
extern Guarded<std::map<std::string, HeartbeatEntry, std::less<>>> THREAD_HEARTBEATS;

// Records a kick now; a key without entry gets one with cnt 1.
void heartbeat_kick(std::string_view key);
// A copy of the whole table.
std::map<std::string, HeartbeatEntry, std::less<>> heartbeat_snapshot();

}  // namespace damvex
