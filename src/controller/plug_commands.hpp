#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace damvex {

// The web commands that configure and search the plugs; they hold up the wait loop for their
// whole duration. Until they are built they refuse with "Aktion noch nicht verfuegbar: <Aktion>".
bool action_ble_config_apply(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_ble_device_search(const std::string& request_id, const nlohmann::ordered_json& payload);

}  // namespace damvex
