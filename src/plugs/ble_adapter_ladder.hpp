#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/logs/command_runner.hpp"
#include "plugs/plug_record.hpp"

// The pieces of the adapter ladder (`ble_recover`, plugs/ble_recovery.hpp): the health test, the
// stop-aware command runner and the probes for tools and units. Every command goes through
// `run_cmd`, so on a machine without the tools the scripted runner decides what is installed; the
// calling thread's heartbeat is kicked after each, because a full ladder takes minutes.

namespace damvex {

// What a health test found: Bluetooth works, it does not, or the plug test never got the radio.
enum class BleHealth { ok, fail, unknown };

// Whether a tool is on the search path.
bool ble_tool_installed(const std::string& program);

// Whether `systemctl show <unit> -p LoadState --no-pager` (5 s) answers "LoadState=loaded".
bool ble_unit_loaded(const std::string& unit);

// Runs a repair command unless the stop is requested; true only for rc 0 with no stop requested
// by its end. Every other rc is logged as "Recover-CMD failed rc=<rc>: <command> | err=<error
// output, 200 code points>".
// `restoring`: a command that brings back what the ladder took down (power on, interface up,
// service start, the UART attach); it runs also once the stop came, so that the stop's switch-off
// finds the adapter up.
bool ble_recover_cmd(const std::vector<std::string>& command, double timeout_s, bool restoring = false);

// The adapter works: `/sys/class/bluetooth/<iface>` exists, and `hciconfig`, `bluetoothctl show`
// or `btmgmt info`, the first of them installed and answering, shows it up and powered.
bool ble_adapter_healthy(const std::string& iface);

// The health test: the stop counts as "ok"; then the adapter; then, with a plug record, its
// status read under `radio` (up to `verify_attempts` tries, each waiting `verify_timeout_s` for the
// radio, 0.4 s between tries left open by a busy radio).
BleHealth ble_health_state(const std::string& iface, const BleDeviceInfo* verify_device, double verify_timeout_s,
                           int verify_attempts, std::string_view dev_label);

}  // namespace damvex
