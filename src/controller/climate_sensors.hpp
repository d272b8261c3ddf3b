#pragma once

#include <optional>
#include <string>

#include "foundation/guarded.hpp"

namespace damvex {

// The weather station's outdoor values of its last upload; both empty for every other sensor
// type. The receiver thread writes the pair as one, so a reader never mixes two uploads.
struct WifiOutdoorValues {
  std::optional<double> wifi_temperatur_out;        // °C
  std::optional<double> wifi_luftfeuchtigkeit_out;  // % rH
};
extern Guarded<WifiOutdoorValues> wifi_outdoor_values;

// Local time stamp "DD.MM.YYYY HH:MM:SS" of the last sensor reading; empty until the first one.
// Written by the sensor thread.
extern Guarded<std::string> sensor_zeitstempel_verbose;

}  // namespace damvex
