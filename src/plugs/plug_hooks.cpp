/*
 * Forwards the plug code's questions and orders to function pointers held in one file-local table
 * that is replaced as a whole and read without a lock. Each pointer is tested before its call, so
 * an empty one yields false, -1 or no action.
 */
#include "plugs/plug_hooks.hpp"

namespace damvex {

namespace {

// Set once at the start, before any plug thread runs.
PlugHooks registered_plug_hooks;

}  // namespace

void set_plug_hooks(const PlugHooks& h) { registered_plug_hooks = h; }

bool plug_relais_status() {
  return registered_plug_hooks.relais_status != nullptr && registered_plug_hooks.relais_status();
}

bool plug_taupunkt_alarm() {
  return registered_plug_hooks.taupunkt_alarm != nullptr && registered_plug_hooks.taupunkt_alarm();
}

bool plug_tankmessung_wartungsmodus() {
  return registered_plug_hooks.tankmessung_wartungsmodus != nullptr &&
         registered_plug_hooks.tankmessung_wartungsmodus();
}

// Both hooks are asked afresh on each call. An empty relay hook gives false at once, and with only
// the tank hook empty the relay alone decides.
bool standard_plugs_wanted_on() { return plug_relais_status() && !plug_tankmessung_wartungsmodus(); }

int plug_ad_scheinleistung_va() {
  return registered_plug_hooks.ad_scheinleistung_va != nullptr ? registered_plug_hooks.ad_scheinleistung_va() : -1;
}

void plug_ad_leistungskalibrierung_lesen() {
  if (registered_plug_hooks.ad_leistungskalibrierung_lesen != nullptr) {
    registered_plug_hooks.ad_leistungskalibrierung_lesen();
  }
}

void plug_letzte_ausschaltung_uebernehmen() {
  if (registered_plug_hooks.letzte_ausschaltung_uebernehmen != nullptr) {
    registered_plug_hooks.letzte_ausschaltung_uebernehmen();
  }
}

}  // namespace damvex
