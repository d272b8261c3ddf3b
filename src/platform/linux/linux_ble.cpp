#include "platform/linux/linux_ble.hpp"

namespace damvex {

std::unique_ptr<BleCentral> LinuxBle::open_central(const std::string& adapter) {
  throw BleAdapterUnavailable("no usable adapter (" + adapter + ")");
}

}  // namespace damvex
