/*
 * Defines the status texts and on-period values of the climate alarms with their start values;
 * nothing here computes them. The texts start empty.
 */
#include "controller/climate_alarms.hpp"

namespace damvex {

std::string remote_entfeuchtung_html;
std::string minimale_luftfeuchtigkeit_absolut_html;
std::string maximale_luftfeuchtigkeit_absolut_html;
std::string minimale_temperatur_absolut_html;
std::string maximale_temperatur_absolut_html;
std::string taupunkt_html;
std::string minimale_luftfeuchtigkeit_einschaltperiode_html;

// The lows start at 100.0 and the highs at 0.0, so a first reading of 55.0 lies below the low and
// above the high and can replace both.
double minimale_luftfeuchtigkeit_einschaltperiode = 100.0;
int minimale_luftfeuchtigkeit_zeitpunkt = 0;
double maximale_luftfeuchtigkeit_einschaltperiode = 0.0;
int maximale_luftfeuchtigkeit_zeitpunkt = 0;
double minimaler_wassergehalt_einschaltperiode = 100.0;
int minimaler_wassergehalt_zeitpunkt = 0;
double maximaler_wassergehalt_einschaltperiode = 0.0;
int maximaler_wassergehalt_zeitpunkt = 0;
double minimaler_wassergehalt_einschaltperiode_absolut = 100.0;
int minimaler_wassergehalt_zeitpunkt_absolut = 0;
double maximaler_wassergehalt_einschaltperiode_absolut = 0.0;
int maximaler_wassergehalt_zeitpunkt_absolut = 0;
double start_wassergehalt_einschaltperiode = 0.0;
int entfeuchtungsdauer_minuten = 0;

}  // namespace damvex
