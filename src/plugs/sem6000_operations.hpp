#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "plugs/ble_loop.hpp"

// The SEM6000 plug operations: status read, energy reading, verified switch, PIN change, the
// reachability check and the PIN reset. Each is one connection (set up, one to three command
// exchanges, disconnected in every case) on the thread of its `BleContext`: run through
// `run_ble`, or for a PIN change in the calling thread with a central of its own.

namespace damvex {

// The relay state in a status reply: only replies of exactly 14 or 16 bytes beginning 04 00
// count; none for any other.
std::optional<bool> _status_reply_relay(std::span<const std::uint8_t> reply);

// (on, off, error): a plug that is on gives (true, false, false), off (false, true, false), a
// failed set-up, a bad reply or a cancel (false, false, true). Other failures of the exchange pass
// on.
struct Sem6000Status {
  bool on = false;
  bool off = false;
  bool error = true;

  bool operator==(const Sem6000Status&) const = default;
};
Sem6000Status _ble_device_status_async(BleContext& ctx, std::string_view address, std::optional<std::string_view> pin);

// The watts (the nearest whole number, halves to even), whether they were read, and the code.
struct Sem6000Energy {
  int watt = 0;
  bool ok = false;
  int code = 0;

  bool operator==(const Sem6000Energy&) const = default;
};
Sem6000Energy _energymeter_async(BleContext& ctx, std::string_view address, std::optional<std::string_view> pin,
                                 bool print_status = false);

// Switches and reads the relay back: true with `BLE_OK` only when the plug says it is as wanted.
struct Sem6000Switch {
  bool ok = false;
  int code = 0;

  bool operator==(const Sem6000Switch&) const = default;
};
Sem6000Switch _set_onoff_verified_async(BleContext& ctx, std::string_view address,
                                        std::optional<std::string_view> pin, bool on);

// Sends the new PIN under the current one: `BLE_OK` when the plug's answer says it took it,
// `BLE_AUTH_FAILED` when the answer refuses it, `BLE_COMM_ERROR` for any other answer or none (a
// reply with a wrong checksum is none). That the plug took it only a status read under the new PIN
// proves.
int _change_pin_try_async(BleContext& ctx, std::string_view address, std::optional<std::string_view> current_pin,
                          std::optional<std::string_view> new_pin);

// The set-up's code; the connection is closed again at once.
int _check_sem6000_async(BleContext& ctx, std::string_view address, std::optional<std::string_view> pin);

// Writes the reset frame without authentication; the plug then has its factory PIN. An error of
// the address search passes on; any later one gives `BLE_COMM_ERROR`.
int _reset_pin_async(BleContext& ctx, std::string_view address);

}  // namespace damvex
