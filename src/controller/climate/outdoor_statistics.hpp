#pragma once

#include <array>

#include "foundation/settings/settings.hpp"

// The day's outdoor statistics that the status file's writer keeps with every fetch of the outdoor
// values, and the dew-point gap they recommend, which the switching rules and the daily adjustment
// go by.

namespace damvex {

// The day's outdoor temperatures, main-thread state: at most 1600 values a day; the minute loop
// sets the count to 0 at every day change.
inline constexpr int temperatur_tabelle_aussen_groesse = 1600;
extern std::array<double, temperatur_tabelle_aussen_groesse> temperatur_tabelle_aussen;
extern int anzahl_messwerte_temperatur_aussen;
void aussentemperaturen_neuer_tag();
// The recommended gap between room temperature and dew point in °C, one decimal: the room
// temperature minus the day's mean outdoor temperature, halved. It starts as the default of
// `taupunktdifferenz_schwellwert`; the start-up sequence sets it to the setting once the
// settings are read.
extern double empfohlener_taupunktdifferenz_schwellwert;
// The start-up takes the setting over; the daily adjustment keeps the gap at least at the setting.
void empfohlene_taupunktdifferenz_aus_einstellung();
void empfohlene_taupunktdifferenz_mindestens_einstellung();
// One fetched outdoor temperature more for the day (at most `temperatur_tabelle_aussen_groesse`):
// the day's mean and, from it and the room temperature, the recommended gap, both logged.
void aussenstatistik_fortschreiben(double aussentemperatur, double raumtemperatur, const Settings& s);

}  // namespace damvex
