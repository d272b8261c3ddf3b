#pragma once

// What the subsystems below the controller show on the operator panel, and the one fact of the
// main loop they go by: the controller's panel gives them their effect, and `bind_subsystems`
// registers it. Until then an indication shows nothing and the start pass reads as over.

namespace damvex {

// The start-up phases that the status LED shows while the network comes up.
enum class BootPhase { wifi, ntp };

struct PanelIndications {
  void (*wlan_activity)(bool on) = nullptr;    // the WLAN LED as an activity light
  void (*boot_phase)(BootPhase phase) = nullptr;  // the status LED's start-up phase
  bool (*start_pass_running)() = nullptr;     // the main loop's start pass runs
};
void set_panel_indications(PanelIndications indications);

// The WLAN LED as an activity light, on or off.
void wlan_activity_light(bool on);
// Shows a start-up phase on the status LED.
void show_boot_phase(BootPhase phase);
// True while the main loop's start pass runs (`programmstart`).
bool start_pass_running();

// The WLAN LED lit as an activity light for the life of the scope, and put out however it ends.
class WlanActivityLight {
 public:
  WlanActivityLight() { wlan_activity_light(true); }
  ~WlanActivityLight() { wlan_activity_light(false); }
  WlanActivityLight(const WlanActivityLight&) = delete;
  WlanActivityLight& operator=(const WlanActivityLight&) = delete;
};

}  // namespace damvex
