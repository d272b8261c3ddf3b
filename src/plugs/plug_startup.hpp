#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "foundation/process/command_runner.hpp"
#include "foundation/process/guarded.hpp"

// What the start-up calls of the plug subsystem: the Bluetooth adapter, the BLE loop and the
// power-measurement set-up. Until the plug subsystem is built these are its least forms; the
// interfaces are final.

namespace damvex {

// The Bluetooth state of the start: the adapter's name, its status text ("OK" or the error) and
// whether the BLE loop runs.
extern Guarded<std::string> bluetooth_interface;
extern Guarded<std::string> ble_os_status;
extern std::atomic<bool> ble_ready;

// The name of the first Bluetooth adapter under /sys/class/bluetooth; "hci0" when none is found.
std::string detect_bluetooth_interface();

using CommandRunnerFunction = CommandResult (*)(const std::vector<std::string>&, const RunOptions&);
// Unblocks and powers the adapter: "OK" or a German error text. Until the plug subsystem is built
// it runs nothing and answers "OK".
std::string ensure_bluetooth_powered(CommandRunnerFunction runner, bool persist);

// Starts the BLE loop when the adapter status is "OK" and no BLE stop is set; true when the loop is
// there.
bool init_ble_loop_if_possible(const std::string& ble_os_status);

// The power-measurement set-up of the start, before the background threads: a room monitor
// suppresses the water-vapour and energy graphs; otherwise the current sensor is asked first and,
// when it answers, measures the power with its calibration. With a meter or a fixed power the last
// switch-off and the reference dehumidification are restored. Until the plugs are built, plug
// mode without a current sensor finds no meter.
void init_leistungsmessung_startup();

}  // namespace damvex
