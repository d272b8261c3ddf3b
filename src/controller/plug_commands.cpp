#include "controller/plug_commands.hpp"

#include "controller/web_commands.hpp"

namespace damvex {

// Least forms until the plug commands are built.
bool action_ble_config_apply(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("ble_config_apply");
}
bool action_ble_device_search(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("ble_device_search");
}

}  // namespace damvex
