/*
 * Defines the zero-filled minute tables and running totals of the minute pass, with measurement
 * steps whose empty bodies change none of them.
 */
#include "controller/measurements.hpp"

namespace damvex {

MinuteTable<double> dhtSensorTemperatur{};
MinuteTable<double> dhtSensorLuftfeuchtigkeit{};
MinuteTable<double> mittelwert_luftfeuchtigkeit{};
MinuteTable<double> mittelwert_wassergehalt{};
MinuteTable<double> taupunkt{};
MinuteTable<int> messung_leistungsaufnahme_entfeuchter_watt{};

std::int64_t leistungsaufnahme_entfeuchter_gesamt_wattminuten = 0;
// Starts at 1, not 0, because averages and forecasts divide by it.
std::int64_t messdauer_absolut_inminuten = 1;
std::int64_t betriebsdauer_absolut_inminuten = 0;

double tf80_temperatur = 0.0;
std::string wlan_qualitaet_html;
std::string wlan_info_html;

// Least forms until the measurement pipeline is built.
void wlan_link_statistics_step() {}
void room_values_step() {}
void writefile_min_max(double, double) {}

}  // namespace damvex
