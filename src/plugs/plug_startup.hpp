#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugs/bluetooth_preparation.hpp"
#include "plugs/plug_record.hpp"

// What the start-up calls of the plug subsystem: the Bluetooth preparation
// (plugs/bluetooth_preparation.hpp) and the power-measurement set-up. Everything here runs on the
// main thread before the supervised threads start.

namespace damvex {

// The passive and lost plugs of the device file; only the power set-up uses them.
extern std::vector<BleDeviceInfo> file_passive_sem6000;
extern std::vector<BleDeviceInfo> file_nocommunication_sem6000;

// The marker of the first plug search: while it exists, no first search runs again.
std::string dateiname_sem6000_onetime();

// The power-measurement set-up of the start: a room monitor suppresses the water-vapour and energy
// graphs; otherwise the current sensor is asked first; with setting 11 at 6000 the plugs of the
// device file are tested (recovering the adapter for those that do not answer, never changing a
// role), or a new device searches once for plugs; without any meter the device falls back to a
// room monitor and saves setting 11 as 0. With a meter or a fixed power the last switch-off and
// the reference dehumidification are restored.
void init_leistungsmessung_startup();

// (answering, missing) plugs of one group: up to `max_tries` status reads per plug, `pause_s`
// apart; each plug's outcome goes to the journal and the boot log with its role.
std::pair<std::vector<BleDeviceInfo>, std::vector<BleDeviceInfo>> _check_ble_devices(
    const std::vector<BleDeviceInfo>& plugs, std::string_view role, int max_tries = 3, double pause_s = 10.0);

struct StartupBleCheck {
  std::vector<BleDeviceInfo> standard_ok;
  std::vector<BleDeviceInfo> standard_missing;
  std::vector<BleDeviceInfo> tp_ok;
  std::vector<BleDeviceInfo> tp_missing;
};
// Tests both groups and runs forced adapter ladders for missing plugs (at most one pass per
// missing plug, ending when a pass did not bring its target back); every plug still missing gets a
// high-priority mail. The role lists stay as they are.
StartupBleCheck _startup_ble_check_with_recovery(const std::vector<BleDeviceInfo>& tp,
                                                 const std::vector<BleDeviceInfo>& standard);

// Moves the lost plugs that answer now into `passive` (boot log, journal and a mail each); the
// number moved. A requested end of the program ends it here.
int _check_nocomm_and_move_to_passive(std::vector<BleDeviceInfo>& nocommunication, std::vector<BleDeviceInfo>& passive,
                                      std::string_view role_label = "nocommunication", int max_tries = 3,
                                      double pause_s = 10.0);

}  // namespace damvex
