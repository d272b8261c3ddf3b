#pragma once

#include <optional>
#include <string>
#include <utility>

namespace damvex {

// The result of the two outdoor-value fetchers. The neighbour's file gives a temperature and a
// humidity; OpenWeather also gives the city name and its message (the service's result code, its
// message text for code 404, "err" after a failure).
struct OutdoorValues {
  std::optional<double> temperatur;  // °C
  double luftfeuchtigkeit = -1;      // % rH; -1 = none
  std::string cityname;
  std::string message;

  bool valid() const { return temperatur.has_value() && luftfeuchtigkeit != -1; }
};

// The last OpenWeather message, kept by the status-file writer; main-thread state.
extern std::string openweather_message;

// The OpenWeather access key, an installation value outside the settings file; empty until the
// installation values are read.
std::string openweather_apikey();

// The outdoor file of a neighbouring device of the same kind. Never fails. Until the fetch is
// built it answers like a failed fetch with an empty cache: no temperature, humidity -1.
OutdoorValues fetch_damvex_outdoor_values(const std::string& url, double timeout_s = 10);

// The OpenWeather current weather for the postal code (or, when it reads as 1, the city name) in
// the country. Never fails. Until the fetch is built it answers like a failed fetch with an empty
// cache: no temperature, humidity -1, the city name passed in, "err".
OutdoorValues fetch_openweather_outdoor_values(const std::string& zip, const std::string& cityname,
                                               const std::string& countrycode, const std::string& apikey,
                                               std::pair<double, double> timeouts_s = {3.05, 9});

}  // namespace damvex
