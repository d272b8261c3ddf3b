#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace damvex {

// Name and value of the economy-pause line of the status page; main-thread state. Until the
// economy pause is built they keep their start values.
extern std::string plomvar_name_html;
extern std::string plomvar_wert_html;

// Remaining minutes of a running economy or icing pause (0 = none; not stored, so 0 after a
// start); main-thread state.
extern int plomvar_zwangspause_inminuten;
// Remaining lock minutes after a device fault (0 = none). A switch-off clears it, and the stop
// sequence may switch off from another thread.
extern std::atomic<int> plomvar_auswertung_sperrzeit;
// An economy or icing pause started today: the limits are not lowered for the rest of the day.
// Cleared at the day change; main-thread state.
extern bool plomvar_blockierung_grenzwertreduzierung;

// Restarts the economy analyser from `startminute` (without one: `relais_schaltzeit`). Until the
// economy pause is built it does nothing.
void reset_plomvar_state(std::optional<int> startminute = std::nullopt);
// The economy and icing pause step of the minute pass. Until the economy pause is built it does
// nothing.
void economy_pause_step();

}  // namespace damvex
