#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "foundation/logs/command_runner.hpp"
#include "foundation/text/guarded.hpp"

// The start's Bluetooth preparation, before any background thread: the adapter's name, rfkill,
// BlueZ's automatic power-on, the power state and the BLE loop. Every command goes through the
// runner given (`run_cmd` on the device) with a cleaned environment; `rfkill` and `bluetoothctl`
// run in the C locale, so their answers are read in English.

namespace damvex {

// The Bluetooth state of the start: the adapter's name, its status text ("OK" or the error) and
// whether the BLE loop runs.
extern Guarded<std::string> bluetooth_interface;
extern Guarded<std::string> ble_os_status;
extern std::atomic<bool> ble_ready;

// The first `hci*` entry of /sys/class/bluetooth by name; else the first "hci<n>" of `btmgmt info`
// (2 s) when it answers with an index; else "hci0".
std::string detect_bluetooth_interface();

// The first "hci<digits>" of a `btmgmt info` output that names an index; none otherwise.
std::optional<std::string> _btmgmt_interface(const std::string& info_output);
// The value of `key` in a `bluetoothctl show` output (lines of "key: value", both trimmed), and
// whether it says "Powered: yes" in any case.
std::optional<std::string> _bluetoothctl_show_value(const std::string& output, std::string_view key);
bool _bluetoothctl_powered(const std::string& show_output);

using CommandRunnerFunction = CommandResult (*)(const std::vector<std::string>&, const RunOptions&);

// Whether an `rfkill list` text has a Bluetooth entry, and whether one of them is blocked.
struct RfkillBluetooth {
  bool present = false;
  bool blocked = false;
};
RfkillBluetooth _rfkill_bluetooth_state(const std::string& listing);

// "OK" when Bluetooth is not blocked (unblocking it when it is, or when rfkill shows no Bluetooth
// entry), else the German error text.
std::string ensure_bluetooth_unblocked(CommandRunnerFunction runner);

// The text of /etc/bluetooth/main.conf with "AutoEnable=true" in its "[Policy]" section; none when
// the text holds it already.
std::optional<std::string> _main_conf_with_autoenable(const std::string& text);

// Puts "AutoEnable=true" into BlueZ's main.conf (`cat` to read, `tee` to write, below the root);
// true when the file was changed and written. A missing file counts as empty; a file that is
// there but cannot be read is left alone (false): rewriting it from nothing would lose the rest of
// BlueZ's configuration.
bool ensure_bluez_autoenable_true(CommandRunnerFunction runner);

// Unblocks and powers the adapter and makes BlueZ power it on by itself: "OK" or a German error
// text. With `persist`, a changed main.conf restarts bluetoothd.
std::string ensure_bluetooth_powered(CommandRunnerFunction runner, bool persist = true);

// Starts the BLE loop when the adapter status is "OK" and no BLE stop is set, and proves it with a
// no-op (2 s); true when the loop runs and answers, else `ble_loop` stays none.
bool init_ble_loop_if_possible(const std::string& ble_os_status);

// The start-up's Bluetooth step: the adapter's name, its power (kept), then the BLE loop when
// Bluetooth is usable; `bluetooth_interface`, `ble_os_status` and `ble_ready` hold the results.
void bluetooth_vorbereiten();

}  // namespace damvex
