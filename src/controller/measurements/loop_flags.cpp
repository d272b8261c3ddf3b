/*
 * Holds the main loop's flags as plain, unsynchronized bools, with setters for main-thread use.
 */
#include "controller/measurements/loop_flags.hpp"

namespace damvex {

bool programmstart = true;
bool config_aenderung = false;
bool hauptschleife_unterbrechen = false;

void programmstart_beendet() { programmstart = false; }

// Several reports before a rebuild merge into one pending request.
void konfigurationsaenderung_melden() { config_aenderung = true; }

void konfigurationsaenderung_erledigt() { config_aenderung = false; }

void hauptschleife_unterbrechung_merken(bool unterbrechen) { hauptschleife_unterbrechen = unterbrechen; }

}  // namespace damvex
