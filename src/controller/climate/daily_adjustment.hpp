#pragma once

#include <atomic>

#include "platform/clock.hpp"

namespace damvex {

// The day flags of the daily work at 23:59. Today's backup is made (false at start-up and at
// every day change); main-thread state.
extern bool automatisches_backup_durchgefuehrt;
// The limits were adjusted automatically today (by the daily work or by the dew-point alarm's
// lowering), and a clearing of that block deferred by a dew-point alarm running at the day change.
// A switch-off clears both, and the stop sequence may switch off from another thread.
extern std::atomic<bool> blockierung_automatische_konfigurationsanpassung;
extern std::atomic<bool> tageswechsel_blockierung_automatische_konfigurationsanpassung;
// When the daily work is due next; set by the start-up and after every run. Main-thread state.
extern LocalDateTime zeitpunkt_naechste_ueberpruefung_automatische_konfigurationsanpassung;

// The daily limit adjustment and backup, called in every cycle of the main loop; it does its work
// once the next due time is reached. Until the daily work is built it does nothing.
void daily_adjustment_step();

}  // namespace damvex
