#pragma once

#include <string>

namespace damvex {

// Status-page texts of the climate alarms; main-thread state. Until the alarm steps are built
// they keep their start values.
// " (remote TP-Alarm)" while a neighbour's dew-point request keeps the dehumidifier on.
extern std::string remote_entfeuchtung_html;
// The extremes of raw humidity and temperature since program start, one decimal, width 4.
extern std::string minimale_luftfeuchtigkeit_absolut_html;
extern std::string maximale_luftfeuchtigkeit_absolut_html;
extern std::string minimale_temperatur_absolut_html;
extern std::string maximale_temperatur_absolut_html;
// The state of the dew-point alarm switching.
extern std::string taupunkt_html;
// The humidity rise since the low of the current on-period, or "n/v".
extern std::string minimale_luftfeuchtigkeit_einschaltperiode_html;

}  // namespace damvex
