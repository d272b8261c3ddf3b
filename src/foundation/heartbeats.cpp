/*
 * Counts and stamps the signs of life of each thread in one guarded table, of which readers get a
 * copy.
 */
#include "foundation/heartbeats.hpp"

#include "platform/platform.hpp"

namespace damvex {

Guarded<std::map<std::string, HeartbeatEntry, std::less<>>> THREAD_HEARTBEATS;

void heartbeat_kick(std::string_view key) {
  const double now = platform().clock.monotonic();
  THREAD_HEARTBEATS.with([&](auto& table) {
    // Looked up by view, so a std::string is built only at a key's first kick.
    auto it = table.find(key);
    if (it == table.end()) {
      it = table.emplace(std::string(key), HeartbeatEntry{}).first;
    }
    it->second.ts = now;
    ++it->second.cnt;
  });
}

std::map<std::string, HeartbeatEntry, std::less<>> heartbeat_snapshot() { return THREAD_HEARTBEATS.get(); }

}  // namespace damvex
