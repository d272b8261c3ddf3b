#include "controller/climate_alarms.hpp"

namespace damvex {

std::string remote_entfeuchtung_html;
std::string minimale_luftfeuchtigkeit_absolut_html;
std::string maximale_luftfeuchtigkeit_absolut_html;
std::string minimale_temperatur_absolut_html;
std::string maximale_temperatur_absolut_html;
std::string taupunkt_html;
std::string minimale_luftfeuchtigkeit_einschaltperiode_html;

}  // namespace damvex
