/*
 * Forwards switching events to function pointers held in one file-local struct, so the switching
 * code can notify the climate evaluation without including it. Registering copies the whole
 * struct, so a later call replaces every pointer, including those it leaves null.
 */
#include "controller/switching/switching_hooks.hpp"

namespace damvex {

namespace {

// Set once at the start, before any thread that switches.
SwitchingHooks registered_switching_hooks;

}  // namespace

void set_switching_hooks(const SwitchingHooks& h) { registered_switching_hooks = h; }

void remote_markierung_beenden() {
  if (registered_switching_hooks.remote_markierung_beenden != nullptr) {
    registered_switching_hooks.remote_markierung_beenden();
  }
}

// The null test has to come first: && then skips the call and yields false. A caller cannot tell
// that from a registered hook which found no lock to end.
bool plomvar_sperre_beenden() {
  return registered_switching_hooks.plomvar_sperre_beenden != nullptr && registered_switching_hooks.plomvar_sperre_beenden();
}

void konfigurationsanpassung_freigeben() {
  if (registered_switching_hooks.konfigurationsanpassung_freigeben != nullptr) {
    registered_switching_hooks.konfigurationsanpassung_freigeben();
  }
}

void plomvar_neu_starten() {
  if (registered_switching_hooks.plomvar_neu_starten != nullptr) {
    registered_switching_hooks.plomvar_neu_starten();
  }
}

void messfenster_und_marken_neu_starten() {
  if (registered_switching_hooks.messfenster_und_marken_neu_starten != nullptr) {
    registered_switching_hooks.messfenster_und_marken_neu_starten();
  }
}

void messfenster_neu_starten() {
  if (registered_switching_hooks.messfenster_neu_starten != nullptr) {
    registered_switching_hooks.messfenster_neu_starten();
  }
}

}  // namespace damvex
