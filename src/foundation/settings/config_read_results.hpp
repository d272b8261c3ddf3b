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

// The `program_version` of the settings file as the start-up read found it; empty when the file
// had none. The start reason compares it with the running version.
extern Guarded<std::string> startup_previous_program_version;

// Values of the older layout that nothing uses any more; read by the migration, never saved.
extern std::atomic<int> min_entfeuchtungszyklen;
extern std::atomic<double> prozent_auswertung_entfeuchtungszyklen;
extern std::atomic<double> feuchtigkeitseintragskonstante;

}  // namespace damvex
