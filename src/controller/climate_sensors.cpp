/*
 * Defines the guarded values through which sensor readings pass between threads.
 */
#include "controller/climate_sensors.hpp"

namespace damvex {

Guarded<WifiOutdoorValues> wifi_outdoor_values;
Guarded<std::string> sensor_zeitstempel_verbose;

}  // namespace damvex
