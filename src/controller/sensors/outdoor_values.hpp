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

// The last valid answer of a source, served for up to `outdoor_cache_max_age_s` after a failed
// fetch. Main-thread state: only the status-file writer calls the fetchers. Lost at a restart.
struct OutdoorCache {
  std::optional<double> temperatur;
  double humidity = -1;
  std::string cityname;  // OpenWeather only
  std::string message;   // OpenWeather only
  std::optional<double> ts;  // wall-clock time of the fetch, Unix seconds
};
inline constexpr long long outdoor_cache_max_age_s = 3600;

// `outdoor_cache_temperatur`, `outdoor_cache_humidity`, `outdoor_cache_ts`: the neighbour's file.
extern OutdoorCache outdoor_cache;
// `openweather_cache_*`: the OpenWeather answer; its message starts as "err".
extern OutdoorCache openweather_cache;

// The last OpenWeather message, kept by the status-file writer; main-thread state.
extern std::string openweather_message;
void openweather_meldung_uebernehmen(const std::string& meldung);

// The OpenWeather access key, an installation value outside the settings file.
std::string openweather_apikey();

// The outdoor file of a neighbouring device of the same kind: a short try (3 s), and after any
// failure but a format error a ping of the URL's host and, when it answers, a long try with
// `timeout_s` (connect and idle time-out alike). Never fails: without values it serves the cache
// or gives no temperature and humidity -1. Nothing is tried while `wlan_down` is set.
OutdoorValues fetch_damvex_outdoor_values(const std::string& url, double timeout_s = 10);

// The OpenWeather current weather for the postal code (or, when it reads as 1, the city name) in
// the country, from the service at the installation's `openweather_url`: a short try (3.05 s
// connect, 3 s idle), and after a failure a ping of the service host and, when it answers, a long
// try with `timeouts_s` (connect, idle). An answer without values (an error code) is returned as
// it is. Never fails: without an answer it serves the cache or gives no temperature, -1, the
// city name passed in and "err". The key never reaches a log.
OutdoorValues fetch_openweather_outdoor_values(const std::string& zip, const std::string& cityname,
                                               const std::string& countrycode, const std::string& apikey,
                                               std::pair<double, double> timeouts_s = {3.05, 9});

}  // namespace damvex
