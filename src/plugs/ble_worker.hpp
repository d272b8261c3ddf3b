#pragma once

#include <atomic>

namespace damvex {

extern std::atomic<bool> ble_worker_thread_running;

// The plug worker: carries out the queued plug orders; ends on the run flag, on `ble_stop_event`
// or on the empty item.
void ble_worker_thread();

}  // namespace damvex
