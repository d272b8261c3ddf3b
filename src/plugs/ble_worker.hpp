#pragma once

#include <atomic>

namespace damvex {

// True while the worker runs: only then is a switch-off order queued.
extern std::atomic<bool> ble_worker_thread_running;

// How long the worker waits for an order before it kicks its heartbeat again, and its pause
// after every item it took.
inline constexpr double ble_worker_queue_wait_s = 1.0;
inline constexpr double ble_worker_item_pause_s = 0.5;

// The plug worker: carries out the queued plug orders one at a time, each to its end, a whole
// group with read-back and through the gate of normal plug work; the result of a Standard order
// becomes the Standard switch state. Ends on the empty item, on `ble_stop_event` at an empty
// queue, or when the run flag clears; what is queued behind stays queued.
void ble_worker_thread();

}  // namespace damvex
