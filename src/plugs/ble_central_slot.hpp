#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/ble.hpp"

namespace damvex {

// The Bluetooth central of the thread that plug operations run on (the BLE loop's, or the calling
// thread of a PIN change): opened at first use on `bluetooth_interface`, and again once its
// adapter was lost. While the slot lives, the central's pump runs in every token wait of the
// thread (after the idle hook that was there), so that notifications and disconnects reach their
// handlers while an operation waits. It belongs to the thread that made it.
class BleCentralSlot {
 public:
  BleCentralSlot();
  // Gives the thread its idle hook back and closes the central.
  ~BleCentralSlot();
  BleCentralSlot(const BleCentralSlot&) = delete;
  BleCentralSlot& operator=(const BleCentralSlot&) = delete;

  // The open central; raises `BleAdapterUnavailable` when none can be opened.
  BleCentral& central();
  // Runs the callbacks that are due (what they raise passes through) and closes a central whose
  // adapter was lost, so that the next use opens a new one.
  void drain();

 private:
  void pump_now();

  std::unique_ptr<BleCentral> central_;
  // Lost centrals, closed only where no pump of theirs runs.
  std::vector<std::unique_ptr<BleCentral>> retired_;
  std::function<void()> previous_hook_;
  int pumping_ = 0;
};

}  // namespace damvex
