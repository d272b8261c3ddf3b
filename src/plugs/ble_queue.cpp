/*
 * Carries plug orders from any thread to the plug worker and holds the two events that close this
 * path when the program stops. An order passes the gate in `queue_normal_ble_command`, waits in
 * the queue and is taken out by the worker, which asks the gate again because a stop can begin
 * while the order waits.
 */
#include "plugs/ble_queue.hpp"

#include "foundation/logs/logs.hpp"
#include "foundation/process/shutdown.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace damvex {

BleCommandQueue ble_command_queue;
Event ble_stop_event;
Event ble_normal_operations_blocked;

std::string to_string(const BleCommandItem& item) {
  return "(" + item.group + ", " + item.action + ", " + item.reason + ")";
}

void BleCommandQueue::put(BleQueueEntry entry) {
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  platform().clock.notify_all(cv_);
}

bool BleCommandQueue::get(BleQueueEntry& out, double timeout_s) {
  Clock& clock = platform().clock;
  // Fixed once, so a wakeup that brings no entry does not extend the wait: woken empty after 0.4 s
  // of 1.0 s, the loop waits 0.6 s more. An entry already queued is returned even with a timeout
  // of zero; on false `out` is left untouched.
  const double deadline = clock.monotonic() + timeout_s;
  std::unique_lock lock(mutex_);
  while (entries_.empty()) {
    const double left = deadline - clock.monotonic();
    if (left <= 0) {
      return false;
    }
    clock.wait_for(cv_, lock, left);
  }
  out = std::move(entries_.front());
  entries_.pop_front();
  return true;
}

std::size_t BleCommandQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool ble_normal_work_allowed() {
  return !ble_normal_operations_blocked.is_set() && !ble_stop_event.is_set() && !shutdown_in_progress.load();
}

bool queue_normal_ble_command(const BleCommandItem& item) {
  try {
    if (!ble_normal_work_allowed()) {
      attach_verboselog("[BLE Queue] Auftrag wegen Shutdown verworfen: " + to_string(item));
      return false;
    }
    ble_command_queue.put(item);
    return true;
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    return false;
  }
}

}  // namespace damvex
