/*
 * Turns one JSON value into log text by testing its type from the top down, so a whole number such
 * as 5 reaches the fixed-decimals branch only when `decimals` is given.
 */
#include "tank/log_values.hpp"

#include "foundation/text/json_writer.hpp"
#include "foundation/text/numbers.hpp"

namespace damvex {

std::string tank_log_value(const nlohmann::ordered_json& v, std::optional<int> decimals) {
  if (v.is_null()) {
    return "None";
  }
  if (v.is_boolean()) {
    return v.get<bool>() ? "True" : "False";
  }
  if (v.is_number_integer() && !decimals) {
    return v.dump();
  }
  if (v.is_number()) {
    return decimals ? fixed_decimals(v.get<double>(), *decimals) : float_text(v.get<double>());
  }
  if (v.is_string()) {
    return v.get<std::string>();
  }
  return json_text(v, JsonFormat{.indent = std::nullopt});
}

}  // namespace damvex
