#include "plugs/ble_central_slot.hpp"

#include <utility>

#include "platform/cancel_token.hpp"
#include "platform/platform.hpp"
#include "plugs/plug_startup.hpp"

namespace damvex {

BleCentralSlot::BleCentralSlot() : previous_hook_(CancelToken::thread_idle_hook()) {
  CancelToken::set_thread_idle_hook([this] {
    if (previous_hook_) {
      previous_hook_();
    }
    pump_now();
  });
}

BleCentralSlot::~BleCentralSlot() { CancelToken::set_thread_idle_hook(std::move(previous_hook_)); }

BleCentral& BleCentralSlot::central() {
  if (central_ && central_->lost()) {
    pump_now();  // the disconnects of its links
    retired_.push_back(std::move(central_));
  }
  if (!central_) {
    central_ = platform().ble.open_central(bluetooth_interface.get());
  }
  return *central_;
}

void BleCentralSlot::pump_now() {
  // A callback that waits through a token runs this hook again: the central is not pumped inside
  // its own pump (the D-Bus client must not dispatch inside a dispatch).
  if (!central_ || pumping_ > 0) {
    return;
  }
  ++pumping_;
  struct Done {
    int& depth;
    ~Done() { --depth; }
  } done{pumping_};
  central_->pump(0.0);
}

void BleCentralSlot::drain() {
  pump_now();
  if (pumping_ == 0) {
    if (central_ && central_->lost()) {
      retired_.push_back(std::move(central_));
    }
    retired_.clear();
  }
}

}  // namespace damvex
