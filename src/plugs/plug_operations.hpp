#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugs/plug_record.hpp"
#include "plugs/sem6000_operations.hpp"

// The blocking face of the plug subsystem: each call hands one plug operation to the BLE loop
// (`ble_loop`) with its time limit and tag, waits for it and turns every end of it (result,
// cancel, time-out, error) into a plain value and a verbose line; none raises. Only the PIN
// change runs its exchange on the calling thread. No call takes `radio`: callers that share the
// radio with the WLAN go through `ble_call`. A plug is named by its address in every text, never
// by its PIN; a record with an empty PIN authenticates with the factory PIN.

namespace damvex {

// The advertisers heard within `timeout_s` (address, name, RSSI; PIN the factory PIN), through the
// loop with `timeout_s` + 2 s; `mac_filter` and `early_stop` as the scan takes them. Empty on any
// failure and without a loop.
std::vector<BleDeviceInfo> ble_devicescan_client(double timeout_s = 10.0,
                                                 std::optional<std::vector<std::string>> mac_filter = std::nullopt,
                                                 bool early_stop = true);

// The SEM6000 plugs among scan results, in their order: a name holding "voltcraft" in any case,
// or an address beginning "B3:00:00:00:".
std::vector<BleDeviceInfo> filter_sem6000_devices(const std::vector<BleDeviceInfo>& devices);

// The SEM6000 plugs heard, each a new record with address, name, RSSI and distance; a filtered
// scan ends once every listed address was heard. Empty on any failure.
std::vector<BleDeviceInfo> ble_devicescan(double timeout_s = 10.0,
                                          std::optional<std::vector<std::string>> mac_filter = std::nullopt);

// Metres from a received signal strength, one decimal; none without one or for a computation
// that has no finite result.
std::optional<double> estimate_distance_from_rssi(std::optional<double> rssi, double tx_power = -59.0,
                                                  double n = 2.5);

// The RSSI of every listed plug heard within `timeout_s`, by upper-case address; the scan ends
// once all were heard. Empty without a loop, during the stop, or for no address.
std::map<std::string, int> ble_scan_rssi_for_macs(const std::vector<std::string>& macs, double timeout_s = 3.0);

// "on" for "on", "1", "true", "ein", "off" for "off", "0", "false", "aus" (any case, blanks
// around), none for anything else.
std::optional<std::string> _normalize_ble_switch_action(std::optional<std::string_view> value);

// Switches a plug and reads it back, trying up to `max_attempts` times (at least once) with
// waits of 5 s, 6 s, ... between; a wrong PIN ends it after its first attempt, the stop at once.
// Every failure but a stop or a bad action mails the owner while normal plug work is allowed.
// `gated`: a caller of normal plug work, which ends like a stop, (false, `BLE_CANCELLED`) and
// without a mail, once `ble_normal_work_allowed` fails: at every attempt, after every wait, and
// when its job begins on the loop, so that an attempt queued behind the stop's switch-off cannot
// undo it.
// One attempt's time limit on the loop; its caller gives up `BleLoop::caller_margin_s` later. The
// waits between attempts begin at `ble_switch_first_retry_wait_s` and grow by 1 s each.
inline constexpr double ble_switch_attempt_limit_s = 10.0;
inline constexpr double ble_switch_first_retry_wait_s = 5.0;
Sem6000Switch set_ble_onoff_sem6000(const BleDeviceInfo* plug, std::optional<std::string_view> action = "on",
                                    int max_attempts = 3, bool gated = false);
Sem6000Switch ble_device_on(const BleDeviceInfo* plug, int max_attempts = 3, bool gated = false);
Sem6000Switch ble_device_off(const BleDeviceInfo* plug, int max_attempts = 3, bool gated = false);

// The plugs this process switched on (or began to: an attempt that failed may still have reached
// the plug), by upper-case address, each with the record it was switched with (its PIN kept up to
// date by a PIN change): a plug leaves it only with a verified switch-off. Whatever list holds a
// plug now, or none, the relay's switch-off and the stop switch these off.
std::vector<BleDeviceInfo> plugs_switched_on();
bool plug_switched_on(std::string_view address);
// Forgets every plug switched on, as a fresh process knows none: for a process that runs one start
// after another (the tests).
void plugs_switched_on_forget();

// (on, off, error) of a plug, limit `timeout_s`; every failure gives (false, false, true).
Sem6000Status ble_device_status(const BleDeviceInfo* plug, double timeout_s = 30.0);

// Whether the plug could be connected and authenticated (limit 12 s).
bool check_sem6000(const BleDeviceInfo* plug);

// Energy reads whose plug operation failed in a row, over every plug; a successful read of any
// plug sets it back to 0. A time-out, cancel or error of the loop call leaves it alone.
extern std::atomic<int> ble_energymeter_error_count;

// (watts, read, code) of a plug (limit 20 s). A failed read counts and hands the count to the
// recovery policy; from the seventh failure in a row on it also mails the owner. Without
// `count_failure` (a plug's retry within one poll, which is no new evidence) a failure neither
// counts, nor calls the policy, nor mails: otherwise one absent plug of two lifts the shared count
// by three per poll and the healthy one sets it back, so that every poll power-cycled a working
// adapter.
Sem6000Energy ble_energymeter(const BleDeviceInfo* plug, bool count_failure = true);

// Writes the PIN reset frame to the plug after a 2 s wait (limit 15 s): `BLE_OK` once it was
// written, after which the plug answers to the factory PIN. The record stays as it is.
int ble_device_force_reset_pin(const BleDeviceInfo* plug);

// Gives the plug the PIN `neue_pin` (normalised) and checks it with a status read under it: from
// the record's PIN first, and after a failure once more from the factory PIN after a reset. The
// exchange runs on the calling thread with its own central; the status read and the reset go
// through the loop. On `BLE_OK` the record holds the new PIN; otherwise it keeps its PIN.
int ble_device_change_pin(BleDeviceInfo* plug, std::string_view neue_pin);

}  // namespace damvex
