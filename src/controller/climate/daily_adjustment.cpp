#include "controller/climate/daily_adjustment.hpp"

namespace damvex {

bool automatisches_backup_durchgefuehrt = false;
std::atomic<bool> blockierung_automatische_konfigurationsanpassung{false};
std::atomic<bool> tageswechsel_blockierung_automatische_konfigurationsanpassung{false};
LocalDateTime zeitpunkt_naechste_ueberpruefung_automatische_konfigurationsanpassung{};

// Least form until the daily work is built.
void daily_adjustment_step() {}

}  // namespace damvex
