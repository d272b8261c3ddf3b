#pragma once

// What the plugs need of the subsystems above them: the demands the plugs follow, the tank
// measurement's lock of the output, and the power measurement's other meter, the AD converter, at
// the start. The composition registers them (`bind_subsystems`); a part left empty does nothing
// and reads as false (or no AD converter).

namespace damvex {

struct PlugHooks {
  bool (*relais_status)() = nullptr;              // the switching logic asks the dehumidifier on
  bool (*taupunkt_alarm)() = nullptr;             // the dew-point alarm asks the dew-point plugs on
  bool (*tankmessung_wartungsmodus)() = nullptr;  // a tank measurement holds the output off
  // The AD converter's apparent power in VA, negative without one (`aktuelle_scheinleistung_va`),
  // and the read of its calibration.
  int (*ad_scheinleistung_va)() = nullptr;
  void (*ad_leistungskalibrierung_lesen)() = nullptr;
  // The start-up of the power measurement found a meter: the last switch-off from `device_off.dat`
  // and the slow decrease's reference are taken over.
  void (*letzte_ausschaltung_uebernehmen)() = nullptr;
};

void set_plug_hooks(const PlugHooks& hooks);

bool plug_relais_status();
bool plug_taupunkt_alarm();
bool plug_tankmessung_wartungsmodus();
// The dehumidifier plugs should be on: the relay asks for the dehumidifier and no tank measurement
// holds the output off.
bool standard_plugs_wanted_on();
int plug_ad_scheinleistung_va();
void plug_ad_leistungskalibrierung_lesen();
void plug_letzte_ausschaltung_uebernehmen();

}  // namespace damvex
