#include "tank/tank_hooks.hpp"

namespace damvex {

namespace {

// Set once at the start, before any thread that runs tank work.
TankHooks hooks;

}  // namespace

void set_tank_hooks(const TankHooks& h) { hooks = h; }

const TankHooks& tank_hooks() { return hooks; }

void tank_set_relais(bool demand) {
  if (hooks.set_relais != nullptr) {
    hooks.set_relais(demand);
  }
}

void tank_relais_pin_aus() {
  if (hooks.relais_pin_aus != nullptr) {
    hooks.relais_pin_aus();
  }
}

bool tank_relais_status() { return hooks.relais_status != nullptr && hooks.relais_status(); }

bool tank_relais_status_alt() { return hooks.relais_status_alt != nullptr && hooks.relais_status_alt(); }

bool tank_geraetestoerung_aktiv() { return hooks.geraetestoerung_aktiv != nullptr && hooks.geraetestoerung_aktiv(); }

void tank_geraetestoerung_beenden_nach_tankleerung() {
  if (hooks.geraetestoerung_beenden_nach_tankleerung != nullptr) {
    hooks.geraetestoerung_beenden_nach_tankleerung();
  }
}

void tank_referenz_luftentfeuchtung_loeschen() {
  if (hooks.referenz_luftentfeuchtung_loeschen != nullptr) {
    hooks.referenz_luftentfeuchtung_loeschen();
  }
}

}  // namespace damvex
