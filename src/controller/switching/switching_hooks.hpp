#pragma once

// What switching needs of the climate evaluation above it when the relay switches and when a
// device fault ends: the climate alarms' remote mark, the economy pause's lock and analyser, the
// daily adjustment's deferred block and the slow decrease's measuring window. The composition
// registers them (`bind_subsystems`); a part left empty does nothing and reads as false.

namespace damvex {

struct SwitchingHooks {
  // A switch-off: the status page's mark of a neighbour's dew-point request ends.
  void (*remote_markierung_beenden)() = nullptr;
  // A switch-off: the economy pause's lock after a device fault ends; true when one ran.
  bool (*plomvar_sperre_beenden)() = nullptr;
  // A switch-off: a block of the daily adjustment that a dew-point alarm carried over the day
  // change ends.
  void (*konfigurationsanpassung_freigeben)() = nullptr;
  // A switch-on: the economy analyser starts again at the run's first minute.
  void (*plomvar_neu_starten)() = nullptr;
  // A switch-on: the slow decrease's measuring window starts again and drops its marks.
  void (*messfenster_und_marken_neu_starten)() = nullptr;
  // The end of a device fault: the measuring window starts again, its marks taken anew.
  void (*messfenster_neu_starten)() = nullptr;
};

void set_switching_hooks(const SwitchingHooks& hooks);

// The hooks' calls, each a no-op (or false) while its part is not registered.
void remote_markierung_beenden();
bool plomvar_sperre_beenden();
void konfigurationsanpassung_freigeben();
void plomvar_neu_starten();
void messfenster_und_marken_neu_starten();
void messfenster_neu_starten();

}  // namespace damvex
