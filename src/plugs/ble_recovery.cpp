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

BleRecoverOutcome _ble_maybe_recover(int cnt, const BleDeviceInfo* dev, std::string_view dev_label,
                                     std::string_view mail_context, std::string_view recover_prefix,
                                     const std::string& reboot_marker, std::string_view reboot_reason,
                                     std::string_view reboot_log_prefix, const BleRecoverStageOverrides& stage_overrides) {
  (void)cnt;
  (void)dev;
  (void)dev_label;
  (void)mail_context;
  (void)recover_prefix;
  (void)reboot_marker;
  (void)reboot_reason;
  (void)reboot_log_prefix;
  (void)stage_overrides;
  return {};
}

}  // namespace damvex
