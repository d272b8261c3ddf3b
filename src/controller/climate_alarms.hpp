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

// The current on-period, main-thread state: the curve extremes of the mean humidity and of the
// water content with their minutes of the day, the lowest and highest curve extremes of the water
// content in the run with their net on-time minutes, the water content at the start of the run
// and the net on-time in minutes.
extern double minimale_luftfeuchtigkeit_einschaltperiode;
extern int minimale_luftfeuchtigkeit_zeitpunkt;
extern double maximale_luftfeuchtigkeit_einschaltperiode;
extern int maximale_luftfeuchtigkeit_zeitpunkt;
extern double minimaler_wassergehalt_einschaltperiode;
extern int minimaler_wassergehalt_zeitpunkt;
extern double maximaler_wassergehalt_einschaltperiode;
extern int maximaler_wassergehalt_zeitpunkt;
extern double minimaler_wassergehalt_einschaltperiode_absolut;
extern int minimaler_wassergehalt_zeitpunkt_absolut;
extern double maximaler_wassergehalt_einschaltperiode_absolut;
extern int maximaler_wassergehalt_zeitpunkt_absolut;
extern double start_wassergehalt_einschaltperiode;
extern int entfeuchtungsdauer_minuten;

}  // namespace damvex
