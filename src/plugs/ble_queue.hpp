#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/text/event.hpp"

namespace damvex {

// An order for the plug worker: group "Standard" (the dehumidifier plugs) or "TP" (the dew-point
// plugs), action "on" or "off", and the reason for the log.
struct BleCommandItem {
  std::string group;
  std::string action;
  std::string reason;

  bool operator==(const BleCommandItem&) const = default;
};

// "(Standard, off, <reason>)", as the log lines name an order.
std::string to_string(const BleCommandItem& item);

// One entry of the worker's queue; none is the empty item, on which the worker ends at once.
using BleQueueEntry = std::optional<BleCommandItem>;

// A first-in-first-out queue between any thread and the plug worker; waits run on the platform
// clock.
class BleCommandQueue {
 public:
  void put(BleQueueEntry entry);
  // The oldest entry, waiting at most `timeout_s` for one; false when none came.
  bool get(BleQueueEntry& out, double timeout_s);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<BleQueueEntry> entries_;
};

extern BleCommandQueue ble_command_queue;

// Set by `end_all_threads`, or by the stop sequence when the run flag is already clear; every
// plug wait and step gives up on it, and no plug can be switched any more.
extern Event ble_stop_event;
// Set as the first step of the stop sequence and never cleared: new plug orders are dropped.
extern Event ble_normal_operations_blocked;

// Normal plug work (queueing orders, the worker, the polls and checks, a gated switch) is allowed:
// neither `ble_normal_operations_blocked` nor `ble_stop_event` is set and no stop has begun. The
// stop sequence's own switch-off does not ask.
bool ble_normal_work_allowed();

// Queues an order while normal plug work is allowed and returns true; during the stop sequence it
// drops the order with a log line and returns false. Never blocks, never throws.
bool queue_normal_ble_command(const BleCommandItem& item);

}  // namespace damvex
