#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plugs/plug_record.hpp"

namespace damvex {

// Repairs the Bluetooth adapter in stages of growing force up to `max_stage` and tells whether
// Bluetooth works again (true also when the stop was requested). `label` names the plug or the
// cause in the log lines; the adapter is `bluetooth_interface` unless one is given; with a plug
// record, a stage counts only once that plug answers within `verify_timeout_s`, tried
// `verify_attempts` times.
//
// Until the adapter ladder is built this is its least form: it logs its start and reports that
// nothing was repaired.
bool ble_recover(std::string_view label, std::optional<std::string> adapter = std::nullopt, int max_stage = 6,
                 std::optional<BleDeviceInfo> verify_device = std::nullopt, double verify_timeout_s = 6.0,
                 int verify_attempts = 2, bool force_run = false);

}  // namespace damvex
