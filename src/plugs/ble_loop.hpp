#pragma once

#include <memory>
#include <string_view>

#include "foundation/process/guarded.hpp"

namespace damvex {

// The event loop that runs one plug operation at a time. Until the plug subsystem exists there is
// no operation to run: cancelling and stopping only report.
class BleLoop {
 public:
  // Cancels the operation in progress, if any; never fails.
  void cancel_current(std::string_view reason);
  // Cancels, stops the loop and waits at most `timeout_s` for its thread; true when it ended.
  bool stop(double timeout_s);
};

// The process's BLE loop, or none when Bluetooth is not usable; the stop sequence drops it.
extern Guarded<std::shared_ptr<BleLoop>> ble_loop;

}  // namespace damvex
