/*
 * Keeps the day's outdoor temperatures and derives from their mean the dew-point gap recommended
 * for the room. Each accepted value goes into the table, then mean and gap are worked out afresh;
 * the other functions reset the count or tie the gap to the setting.
 */
#include "controller/climate/outdoor_statistics.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/logs/logs.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"

namespace damvex {

std::array<double, temperatur_tabelle_aussen_groesse> temperatur_tabelle_aussen{};
int anzahl_messwerte_temperatur_aussen = 0;
double empfohlener_taupunktdifferenz_schwellwert = Settings{}.taupunktdifferenz_schwellwert;

// The old values stay in the table but are no longer read, and the recommended gap keeps its last
// value until the next measurement.
void aussentemperaturen_neuer_tag() { anzahl_messwerte_temperatur_aussen = 0; }

void empfohlene_taupunktdifferenz_aus_einstellung() {
  empfohlener_taupunktdifferenz_schwellwert = settings()->taupunktdifferenz_schwellwert;
}

void empfohlene_taupunktdifferenz_mindestens_einstellung() {
  empfohlener_taupunktdifferenz_schwellwert =
      std::max(empfohlener_taupunktdifferenz_schwellwert, settings()->taupunktdifferenz_schwellwert);
}

namespace {

// The statistics are part of the status file's pass: their lines carry its writer's name.
void outdoor_log(std::string_view text) {
  attach_verboselog("[Aktualwerte Datei]: " + std::string(text), CallerTag{"writefile_dat"});
}

}  // namespace

void aussenstatistik_fortschreiben(double aussentemperatur, double raumtemperatur, const Settings& s) {
  // A full table also ends the recalculation, so mean and gap then stay as they are.
  if (anzahl_messwerte_temperatur_aussen >= temperatur_tabelle_aussen_groesse) {
    return;
  }
  temperatur_tabelle_aussen[static_cast<std::size_t>(anzahl_messwerte_temperatur_aussen)] = aussentemperatur;
  ++anzahl_messwerte_temperatur_aussen;
  double summe = 0.0;
  for (int i = 0; i < anzahl_messwerte_temperatur_aussen; ++i) {
    summe += temperatur_tabelle_aussen[static_cast<std::size_t>(i)];
  }
  const double mittelwert = p_round(summe / anzahl_messwerte_temperatur_aussen, 2);
  outdoor_log("Tagesdurchschnitt Aussentemperatur: " + float_text(mittelwert) + " C");
  // A room at 20.0 with an outdoor mean of 9.0 gives 5.5; a mean above the room temperature gives
  // a negative gap.
  empfohlener_taupunktdifferenz_schwellwert = p_round((raumtemperatur - mittelwert) / 2, 1);
  outdoor_log("empfohlener Taupunktdifferenz Schwellwert (berechnet): " +
             float_text(empfohlener_taupunktdifferenz_schwellwert) +
             "C, gesetzter Taupunktdifferenz Schwellwert: " + float_text(s.taupunktdifferenz_schwellwert) + "C");
}

}  // namespace damvex
