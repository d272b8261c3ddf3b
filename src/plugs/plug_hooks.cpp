#include "plugs/plug_hooks.hpp"

namespace damvex {

namespace {

// Set once at the start, before any plug thread runs.
PlugHooks hooks;

}  // namespace

void set_plug_hooks(const PlugHooks& h) { hooks = h; }

bool plug_relais_status() { return hooks.relais_status != nullptr && hooks.relais_status(); }

bool plug_taupunkt_alarm() { return hooks.taupunkt_alarm != nullptr && hooks.taupunkt_alarm(); }

bool plug_tankmessung_wartungsmodus() {
  return hooks.tankmessung_wartungsmodus != nullptr && hooks.tankmessung_wartungsmodus();
}

int plug_ad_scheinleistung_va() { return hooks.ad_scheinleistung_va != nullptr ? hooks.ad_scheinleistung_va() : -1; }

void plug_ad_leistungskalibrierung_lesen() {
  if (hooks.ad_leistungskalibrierung_lesen != nullptr) {
    hooks.ad_leistungskalibrierung_lesen();
  }
}

void plug_letzte_ausschaltung_uebernehmen() {
  if (hooks.letzte_ausschaltung_uebernehmen != nullptr) {
    hooks.letzte_ausschaltung_uebernehmen();
  }
}

}  // namespace damvex
