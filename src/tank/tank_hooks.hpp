#pragma once

// What the tank's session and commands need of the controller above them: the relay, the
// switching state, the device fault and the slow decrease's reference. The composition registers
// them (`bind_subsystems`); a part left empty does nothing and reads as false.

namespace damvex {

struct TankHooks {
  // `set_relais` with the demand: the switching logic's gate and the plugs' order included.
  void (*set_relais)(bool demand) = nullptr;
  // Drives the relay pin low itself, whatever `set_relais` found.
  void (*relais_pin_aus)() = nullptr;
  // The switching logic's demand (`relais_status`) and the output as last switched
  // (`relais_status_alt`).
  bool (*relais_status)() = nullptr;
  bool (*relais_status_alt)() = nullptr;
  // A device fault stands (`geraetestoerung_status`).
  bool (*geraetestoerung_aktiv)() = nullptr;
  // An emptied tank ends the fault that a full one caused, with everything that watches for it.
  void (*geraetestoerung_beenden_nach_tankleerung)() = nullptr;
  // The tank's complete reset takes the slow decrease's stored runs and reference with it.
  void (*referenz_luftentfeuchtung_loeschen)() = nullptr;
};

void set_tank_hooks(const TankHooks& hooks);

// The hooks' calls, each a no-op (or false) while its part is not registered.
void tank_set_relais(bool demand);
void tank_relais_pin_aus();
bool tank_relais_status();
bool tank_relais_status_alt();
bool tank_geraetestoerung_aktiv();
void tank_geraetestoerung_beenden_nach_tankleerung();
void tank_referenz_luftentfeuchtung_loeschen();

}  // namespace damvex
