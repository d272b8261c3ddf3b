#pragma once

#include "platform/ble.hpp"

namespace damvex {

// Bluetooth on the device. Until the client over BlueZ is built there is no usable adapter: every
// central that is asked for raises `BleAdapterUnavailable`.
class LinuxBle final : public Ble {
 public:
  std::unique_ptr<BleCentral> open_central(const std::string& adapter) override;
};

}  // namespace damvex
