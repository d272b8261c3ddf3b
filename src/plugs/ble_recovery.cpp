#include "plugs/ble_recovery.hpp"

#include "foundation/logs/logs.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_startup.hpp"

namespace damvex {

bool ble_recover(std::string_view label, std::optional<std::string> adapter, int max_stage,
                 std::optional<BleDeviceInfo> verify_device, double verify_timeout_s, int verify_attempts,
                 bool force_run) {
  (void)verify_device;
  (void)verify_timeout_s;
  (void)verify_attempts;
  const std::string prefix = "[Status BLE Messgeraet]: ";
  if (ble_stop_event.is_set()) {
    attach_verboselog(prefix + "ble_recover SKIP (Stop aktiv), Gerät: " + std::string(label));
    return true;
  }
  const std::string target = adapter && !adapter->empty() ? *adapter : bluetooth_interface.get();
  attach_verboselog(prefix + "ble_recover start (iface=" + target + ", max_stage=" + std::to_string(max_stage) +
                    ", force=" + (force_run ? "True" : "False") + "), Gerät: " + std::string(label));
  return false;
}

}  // namespace damvex
