#include "controller/sensors/outdoor_values.hpp"

namespace damvex {

std::string openweather_message;

std::string openweather_apikey() { return ""; }

OutdoorValues fetch_damvex_outdoor_values(const std::string& /*url*/, double /*timeout_s*/) { return {}; }

OutdoorValues fetch_openweather_outdoor_values(const std::string& /*zip*/, const std::string& cityname,
                                               const std::string& /*countrycode*/, const std::string& /*apikey*/,
                                               std::pair<double, double> /*timeouts_s*/) {
  return {.temperatur = std::nullopt, .luftfeuchtigkeit = -1, .cityname = cityname, .message = "err"};
}

}  // namespace damvex
