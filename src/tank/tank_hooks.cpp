/*
 * Passes the tank's calls up to the controller through a table of function pointers, so that the
 * tank code needs no include of the layer above it. `set_tank_hooks` must have run before the
 * first call that matters, since an earlier one is dropped silently, not kept for later.
 */
#include "tank/tank_hooks.hpp"

namespace damvex {

namespace {

// Set once at the start, before any thread that runs tank work.
TankHooks registered_tank_hooks;

}  // namespace

// Replaces the whole table: a part left null in `h` also clears one registered before.
void set_tank_hooks(const TankHooks& h) { registered_tank_hooks = h; }

void tank_set_relais(bool demand) {
  if (registered_tank_hooks.set_relais != nullptr) {
    registered_tank_hooks.set_relais(demand);
  }
}

void tank_relais_pin_aus() {
  if (registered_tank_hooks.relais_pin_aus != nullptr) {
    registered_tank_hooks.relais_pin_aus();
  }
}

bool tank_relais_status() {
  return registered_tank_hooks.relais_status != nullptr && registered_tank_hooks.relais_status();
}

bool tank_relais_status_alt() {
  return registered_tank_hooks.relais_status_alt != nullptr && registered_tank_hooks.relais_status_alt();
}

bool tank_geraetestoerung_aktiv() {
  return registered_tank_hooks.geraetestoerung_aktiv != nullptr && registered_tank_hooks.geraetestoerung_aktiv();
}

void tank_geraetestoerung_beenden_nach_tankleerung() {
  if (registered_tank_hooks.geraetestoerung_beenden_nach_tankleerung != nullptr) {
    registered_tank_hooks.geraetestoerung_beenden_nach_tankleerung();
  }
}

void tank_referenz_luftentfeuchtung_loeschen() {
  if (registered_tank_hooks.referenz_luftentfeuchtung_loeschen != nullptr) {
    registered_tank_hooks.referenz_luftentfeuchtung_loeschen();
  }
}

}  // namespace damvex
