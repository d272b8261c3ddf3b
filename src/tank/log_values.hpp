#pragma once

// The one way a value appears in the tank's log lines, as the system has always written them.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace damvex {

// "True"/"False", "None" for null, whole numbers as they are, decimals in their shortest text or
// with `decimals` fixed decimals, texts bare, objects and lists as compact JSON.
std::string tank_log_value(const nlohmann::ordered_json& value, std::optional<int> decimals = std::nullopt);

}  // namespace damvex
