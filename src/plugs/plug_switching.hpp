#pragma once

#include <atomic>
#include <string_view>
#include <vector>

#include "plugs/plug_record.hpp"

namespace damvex {

// Dehumidifier plugs ("Standard", following the relay) are configured and in use.
extern std::atomic<bool> ble_sensor_detect;
// Dew-point plugs ("TP", on only during a dew-point alarm) are configured.
extern std::atomic<bool> ble_sensor_tp_detect;
// The current sensor answered at start-up: the power is measured there, not by plugs.
extern std::atomic<bool> ad_sensor_detect;

// The start of the power measurement: no meter known yet.
void leistungsmesser_vergessen();
// The current sensor answered.
void ad_wandler_erkannt();
// The roles of a plug set: dew-point plugs, then dehumidifier plugs, configured or not.
void steckdosenrollen_setzen(bool tp, bool standard);
// The first plug search found dew-point plugs (or none); dehumidifier plugs.
void tp_steckdosen_gefunden(bool tp);
void standard_steckdosen_gefunden();

// Switches every dew-point plug (`set_ble_tp_devices`, which first forgets the dew-point power
// history) or dehumidifier plug (`set_ble_devices`) of the list as published now, with at most
// `max_retry` tries each, and reads each back; true only when all were switched and verified. A
// group that is not configured or has no plug gives false without a line.
// `gated`: normal plug work (the worker). Once `ble_normal_work_allowed` fails, the plug at hand
// ends cancelled and no further plug is tried, so that an order that was under way when the stop
// began cannot switch a plug back on after the stop's own switch-off. The stop passes false.
// `any_switched`, when given, tells whether at least one plug was switched and verified.
bool set_ble_tp_devices(std::string_view action = "on", int max_retry = 5, bool gated = false,
                        bool* any_switched = nullptr);
bool set_ble_devices(std::string_view action = "on", int max_retry = 5, bool gated = false,
                     bool* any_switched = nullptr);

// The plugs of `plugs` in list order; `context` ("Standard" or "TP") names the group in the lines.
// A cancelled plug ends the group at once; any other failure goes on with the next plug. Kicks the
// calling thread's heartbeat after every plug.
bool _set_ble_device_group(const std::vector<BleDeviceInfo>& plugs, std::string_view action,
                           std::string_view context, int max_retry = 5, bool gated = false,
                           bool* any_switched = nullptr);

// Switches off every plug this process switched on that is in none of the two published role
// lists now (a plug that left its role while on), each with at most `max_retry` tries; true when
// there was none or each was switched off and verified. Part of the relay's switch-off (the
// worker's Standard "off") and of the stop.
bool switch_off_plugs_outside_roles(int max_retry, bool gated);
// Before a plug set is published: switches off every plug this process switched on that is in
// neither `tp` nor `standard` (a PIN reset, a role change from the plug page, a move to "no
// communication"), so that no plug that leaves its role stays on. Gated, 3 tries each.
void switch_off_plugs_leaving_roles(const std::vector<BleDeviceInfo>& tp, const std::vector<BleDeviceInfo>& standard);
// After a plug set is published and its role flags are set: when a plug that was in none of
// `standard_before` entered the Standard role while the group should be on, the switch-on is asked
// for as the relay's is (`standard_ble_mark_on_requested`, then the worker's order), so that no
// Standard sample counts until the worker has confirmed the group on; when a plug entered the
// dew-point role during a dew-point alarm, the TP history is forgotten and the TP order queued.
// Addresses compare trimmed and without regard to case.
void switch_on_plugs_entering_roles(const std::vector<BleDeviceInfo>& tp_before,
                                    const std::vector<BleDeviceInfo>& standard_before);
// Before a plug's PIN is reset: switches it off when this process switched it on. Gated, 3 tries.
void switch_off_before_pin_reset(const BleDeviceInfo& plug);
// Whether the relay's switch-off has a plug to reach: a Standard plug, or one left on outside the
// roles.
bool ble_switch_off_order_needed();

}  // namespace damvex
