#include "plugs/plug_switching.hpp"

#include <string>

#include "foundation/logs/logs.hpp"

namespace damvex {

std::atomic<bool> ble_sensor_detect{false};
std::atomic<bool> ble_sensor_tp_detect{false};
std::atomic<bool> ad_sensor_detect{false};

// Until the plug subsystem exists no plug can be reached, so no group is ever switched.
bool set_ble_tp_devices(std::string_view action, int) {
  attach_verboselog("[set_ble_tp_devices]: keine TP-Steckdose erreichbar (" + std::string(action) + ")");
  return false;
}

bool set_ble_devices(std::string_view action, int) {
  attach_verboselog("[set_ble_devices]: keine Standard-Steckdose erreichbar (" + std::string(action) + ")");
  return false;
}

}  // namespace damvex
