#include "foundation/device/panel_indications.hpp"

#include <atomic>

namespace damvex {

namespace {

// Set once at the start, before any thread that shows something runs; read by several threads.
std::atomic<void (*)(bool)> wlan_activity_hook{nullptr};
std::atomic<void (*)(BootPhase)> boot_phase_hook{nullptr};
std::atomic<bool (*)()> start_pass_hook{nullptr};

}  // namespace

void set_panel_indications(PanelIndications indications) {
  wlan_activity_hook.store(indications.wlan_activity);
  boot_phase_hook.store(indications.boot_phase);
  start_pass_hook.store(indications.start_pass_running);
}

void wlan_activity_light(bool on) {
  if (void (*light)(bool) = wlan_activity_hook.load()) {
    light(on);
  }
}

void show_boot_phase(BootPhase phase) {
  if (void (*show)(BootPhase) = boot_phase_hook.load()) {
    show(phase);
  }
}

bool start_pass_running() {
  bool (*running)() = start_pass_hook.load();
  return running != nullptr && running();
}

}  // namespace damvex
