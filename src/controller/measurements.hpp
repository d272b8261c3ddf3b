#pragma once

#include <cstdint>
#include <string>

#include "controller/minute_table.hpp"

namespace damvex {

// Today's measurement tables, one entry per minute of the local day; 0 where a minute has no data
// yet. Main-thread state: the minute pass, the day change and the reload of today's data file
// write them, and the data and status writers read them, all on the main thread, so they are
// plain globals.
extern MinuteTable<double> dhtSensorTemperatur;          // raw indoor temperature, °C, 2 decimals
extern MinuteTable<double> dhtSensorLuftfeuchtigkeit;    // raw indoor humidity, % rH, 2 decimals
extern MinuteTable<double> mittelwert_luftfeuchtigkeit;  // 5-minute mean humidity, % rH
extern MinuteTable<double> mittelwert_wassergehalt;      // absolute humidity, g/m³
extern MinuteTable<double> taupunkt;                     // dew point, °C
// Dehumidifier power in whole watts; -1 an invalid measurement, 0 while off or without data.
extern MinuteTable<int> messung_leistungsaufnahme_entfeuchter_watt;

// Consumption totals since the counters were reset, restored at start-up and saved every minute
// pass; main-thread state too. 64 bits: watt-minutes of a 2 kW device pass 2^31 in two years.
extern std::int64_t leistungsaufnahme_entfeuchter_gesamt_wattminuten;  // energy, watt-minutes
extern std::int64_t messdauer_absolut_inminuten;                       // measuring minutes, at least 1
extern std::int64_t betriebsdauer_absolut_inminuten;                   // operating minutes

// Further values of the minute pass, main-thread state as well: the minute's TF80 temperature
// (°C, one decimal) and the WLAN link texts of the status page (quality in percent; signal,
// access point, interface and the access point's location).
extern double tf80_temperatur;
extern std::string wlan_qualitaet_html;
extern std::string wlan_info_html;

// The measurement steps of the minute pass. Until the measurement pipeline is built they do
// nothing. The WLAN link statistics and their texts:
void wlan_link_statistics_step();
// The room values of the minute, mean humidity, water content and TF80:
void room_values_step();
// Updates the daily extremes file `min_max.csv` with the minute's raw humidity and temperature.
void writefile_min_max(double aktuelle_luftfeuchtigkeit, double aktuelle_temperatur);

}  // namespace damvex
