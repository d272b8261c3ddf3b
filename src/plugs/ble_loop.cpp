#include "plugs/ble_loop.hpp"

#include <string>

#include "foundation/logs/logs.hpp"

namespace damvex {

Guarded<std::shared_ptr<BleLoop>> ble_loop;

void BleLoop::cancel_current(std::string_view reason) {
  attach_verboselog("[Ble Loop]: cancel_current reason=" + std::string(reason));
}

bool BleLoop::stop(double) {
  cancel_current("stop");
  attach_verboselog("[Ble Loop]: Shutdown vollständig (kein Loop-Thread aktiv)");
  return true;
}

}  // namespace damvex
