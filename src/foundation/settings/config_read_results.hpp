#pragma once

#include <atomic>
#include <string>

#include "foundation/text/guarded.hpp"

// What the last read of the settings file found, for the start-up, the save and the start reason.

namespace damvex {

// Written under the settings mutex.

// 0 nothing to save, 1 save without mail, 2 save with the change mail and its explanation.
extern std::atomic<int> config_error_level;
extern Guarded<std::string> config_error_level_mailtext;
// The source was the settings page's edit (`damvex_config_json.tmp`).
extern std::atomic<bool> config_gelesen_ueber_web_tmp;
// The source's `_meta` names a schema below 2, or another program version than the running one.
extern std::atomic<bool> config_schema_veraltet;
extern std::atomic<bool> config_program_veraltet;

// The reader found its source (the settings page's edit or not), the source's state (schema and
// program version), and at its end what the save has to do.
void konfigquelle_vermerken(bool ueber_web);
void dateistand_festlegen(bool schema_veraltet, bool programm_veraltet);
void lesebefund_festlegen(int stufe, std::string mailtext);

// The `program_version` of the settings file as the start-up read found it; empty when the file
// had none. The start reason compares it with the running version.
extern Guarded<std::string> startup_previous_program_version;
void vorherige_programmversion_festhalten(std::string programmversion);

// Values of the older layout that nothing uses any more; read by the migration, never saved.
extern std::atomic<int> min_entfeuchtungszyklen;
extern std::atomic<double> prozent_auswertung_entfeuchtungszyklen;
extern std::atomic<double> feuchtigkeitseintragskonstante;
// A migration starts from zero and takes each value that the older document holds.
void alte_layoutwerte_zuruecksetzen();
void min_entfeuchtungszyklen_uebernehmen(int wert);
void prozent_auswertung_entfeuchtungszyklen_uebernehmen(double wert);
void feuchtigkeitseintragskonstante_uebernehmen(double wert);

}  // namespace damvex
