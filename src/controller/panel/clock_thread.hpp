#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "foundation/logs/clock_values.hpp"
#include "platform/clock.hpp"

namespace damvex {

// Set when `lt_dst` changes; the moisture-entry check clears it too.
extern std::atomic<bool> lt_dst_change;
// The moisture-entry check has waited out the change. An exchange, so that a change the clock
// thread publishes meanwhile is not overwritten by a separate store.
void zeitumstellung_abgewartet();
extern std::atomic<bool> update_localtime_thread_running;

// One pass of the clock thread: breaks `instant` down in the system's zone (through the platform
// clock), sets `lt_dst_change` when the daylight-saving flag differs from the published one, and
// publishes the new record. Throws what the conversion throws.
void update_localtime_pass(WallTime instant);

// The body of the clock thread: a pass at the start of every wall-clock second for the life of
// the process. It ignores the run flag and every stop event, so that log stamps and the minute
// loop's clock stay live through the stop sequence; a failure ends it for good, and the record
// keeps its last values.
void update_localtime_thread();

}  // namespace damvex
