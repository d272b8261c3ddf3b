#pragma once

#include <atomic>
#include <string_view>

namespace damvex {

// Dehumidifier plugs ("Standard", following the relay) are configured and in use.
extern std::atomic<bool> ble_sensor_detect;
// Dew-point plugs ("TP", on only during a dew-point alarm) are configured.
extern std::atomic<bool> ble_sensor_tp_detect;
// The current sensor answered at start-up: the power is measured there, not by plugs.
extern std::atomic<bool> ad_sensor_detect;

// Switches every dew-point plug (`set_ble_tp_devices`) or dehumidifier plug (`set_ble_devices`)
// with at most `max_retry` tries each and verifies it; true only when all were switched and
// verified.
bool set_ble_tp_devices(std::string_view action, int max_retry);
bool set_ble_devices(std::string_view action, int max_retry);

}  // namespace damvex
