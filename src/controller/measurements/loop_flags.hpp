#pragma once

namespace damvex {

// Flags of the main loop that the steps of its cycle read and set; main-thread state, start
// values in the comments.

extern bool programmstart;               // true: the start pass runs, until its minute pass ends
// false: a rebuild of today's switching table is wanted (a web command, the weekday rollover, the
// day change); the rebuild clears it.
extern bool config_aenderung;
extern bool hauptschleife_unterbrechen;  // false: the last web-command pass asked to end the wait

// The start pass's minute pass has run.
void programmstart_beendet();
// A rebuild of today's switching table is wanted, and one has been done (or none is pending
// from before the start).
void konfigurationsaenderung_melden();
void konfigurationsaenderung_erledigt();
// What the last web-command pass said about ending the wait.
void hauptschleife_unterbrechung_merken(bool unterbrechen);

}  // namespace damvex
