#include "plugs/ble_worker.hpp"

#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_queue.hpp"

namespace damvex {

std::atomic<bool> ble_worker_thread_running{false};

// Least form until the plug subsystem exists: no plug can be reached, so every order is dropped.
void ble_worker_thread() {
  RunningFlagScope running(ble_worker_thread_running);
  try {
    heartbeat_kick("ble_worker_thread");
    while (ausfuehrung_hauptprogramm.load() && !ble_stop_event.is_set()) {
      BleQueueEntry entry;
      if (ble_command_queue.get(entry, 1.0) && !entry) {
        break;
      }
      heartbeat_kick("ble_worker_thread");
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
  }
}

}  // namespace damvex
