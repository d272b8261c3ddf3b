#pragma once

#include <limits>

namespace damvex {

// The climate formulas of the minute pass, the alarms, the sensor self-test and the daily
// adjustment. Temperatures in °C, relative humidities in %. None of them throws: C++ arithmetic
// gives infinities and NaN where a division or an overflow fails, so each checks its result.

// Water content of the air (absolute humidity) in g/m³, unrounded; 0.0 when it cannot be computed.
double absolute_luftfeuchtigkeit(double temperatur, double relative_luftfeuchtigkeit);

// Dew point over water (Magnus form) in °C, rounded to 2 decimals; `fallback` when it cannot be
// computed. A humidity at or below 0 counts as 0.1 %, one above 100 as 100 %.
double calc_DewPoint(double Tluft, double RelFeucht, double fallback = std::numeric_limits<double>::quiet_NaN());

// The surface temperature at which the air's vapour pressure gives 80 % relative humidity, in °C
// rounded to 1 decimal. A humidity at or below 0 counts as 0.1 %; any other input that gives no
// finite result gives 0.0.
double calc_tf80(double Tluft, double RelFeucht);

}  // namespace damvex
