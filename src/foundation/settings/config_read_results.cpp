/*
 * Holds the findings of a settings read as process-wide values, stored through small setters: the
 * source, its state, and at the end the verdict for the save. The setters take no lock themselves,
 * so the settings mutex has to be held by their caller.
 */
#include "foundation/settings/config_read_results.hpp"

#include <utility>

namespace damvex {

std::atomic<int> config_error_level{0};
Guarded<std::string> config_error_level_mailtext;
std::atomic<bool> config_gelesen_ueber_web_tmp{false};
std::atomic<bool> config_schema_veraltet{false};
std::atomic<bool> config_program_veraltet{false};
Guarded<std::string> startup_previous_program_version;
std::atomic<int> min_entfeuchtungszyklen{0};
std::atomic<double> prozent_auswertung_entfeuchtungszyklen{0.0};
std::atomic<double> feuchtigkeitseintragskonstante{0.0};

void konfigquelle_vermerken(bool ueber_web) { config_gelesen_ueber_web_tmp = ueber_web; }

void dateistand_festlegen(bool schema_veraltet, bool programm_veraltet) {
  config_schema_veraltet = schema_veraltet;
  config_program_veraltet = programm_veraltet;
}

// Two separate stores, the level first: without the mutex a reader can see the new level beside
// the old text.
void lesebefund_festlegen(int stufe, std::string mailtext) {
  config_error_level = stufe;
  config_error_level_mailtext.set(std::move(mailtext));
}

void vorherige_programmversion_festhalten(std::string programmversion) {
  startup_previous_program_version.set(std::move(programmversion));
}

// Without this, a value missing from the older document would keep the number of an earlier
// migration.
void alte_layoutwerte_zuruecksetzen() {
  min_entfeuchtungszyklen = 0;
  prozent_auswertung_entfeuchtungszyklen = 0.0;
  feuchtigkeitseintragskonstante = 0.0;
}

void min_entfeuchtungszyklen_uebernehmen(int wert) { min_entfeuchtungszyklen = wert; }

void prozent_auswertung_entfeuchtungszyklen_uebernehmen(double wert) { prozent_auswertung_entfeuchtungszyklen = wert; }

void feuchtigkeitseintragskonstante_uebernehmen(double wert) { feuchtigkeitseintragskonstante = wert; }

}  // namespace damvex
