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
// there was none or each was switched off and verified. Part of the stop, after both groups.
bool switch_off_plugs_outside_roles(int max_retry, bool gated);
// Whether the published plug set wants the plug on now: a dehumidifier plug while
// `standard_plugs_wanted_on()`, a dew-point plug during a dew-point alarm. Addresses compare
// trimmed and without regard to case.
bool plug_wanted_on_now(std::string_view address);
// The end of every worker order: switches off every plug this process switched on that no group
// wants on now, except those in the order's own group (`group` "Standard" or "TP", whose plugs the
// order has just tried), each with at most `max_retry` tries. So the relay's switch-off reaches a
// dew-point plug left on without an alarm, the end of an alarm a dehumidifier plug left on with
// the relay off, and an order that was under way with the lists from before a plug set cannot
// leave a plug on that the new set took out of its group. True when there was none or each went off.
bool switch_off_plugs_not_wanted(std::string_view group, int max_retry, bool gated);
// After a new plug set is published with its role flags (`standard_before`, `tp_before`: the lists
// published before it): every plug whose group changed (it entered, moved between the groups) or
// that `rejoining` names (a plug whose PIN reset was tried, switched off for it, in whichever group
// it is now) gets its group's wanted state. Wanted on: the group's "on" order, the Standard one
// asked for as the relay's is (`standard_ble_mark_on_requested`, so that no Standard sample counts
// until the worker has confirmed the group on), the dew-point one after its history is forgotten.
// Wanted off: the group's "off" order, once such a plug is one this process switched on. A group
// none of whose plugs changed gets no order. A plug that left both groups is the business of
// `switch_off_plugs_leaving_roles`.
void follow_group_changes(const std::vector<BleDeviceInfo>& tp_before, const std::vector<BleDeviceInfo>& standard_before,
                          const std::vector<BleDeviceInfo>& rejoining = {});
// After a plug set is published: switches off every plug this process switched on that is in
// neither published list (a PIN reset, a role change from the plug page, a move to "no
// communication"), so that no plug that leaves its role stays on. Gated, 3 tries each.
void switch_off_plugs_leaving_roles();
// Before a plug's PIN is reset: switches it off when this process switched it on. Gated, 3 tries.
// A dehumidifier plug whose group should be on makes the group's switch-on pending first
// (`standard_ble_mark_on_requested`), so that no sample taken while it is off for its reset counts
// as the dehumidifier's power; `follow_group_changes` with the plug among `rejoining` asks for the
// "on" once the plug set stands.
void switch_off_before_pin_reset(const BleDeviceInfo& plug);
// Whether the relay's switch-off has a plug to reach: a Standard plug, or one left on that no
// group wants on now.
bool ble_switch_off_order_needed();
// The same for the end of a dew-point alarm: a dew-point plug, or one left on that no group wants on.
bool ble_tp_switch_off_order_needed();

}  // namespace damvex
