/*
 * Switches groups of SEM6000 plugs and keeps single plugs in line with the role lists. A group
 * order normalizes its action, takes one snapshot of the published list and switches plug by plug.
 * The other routines start from the plugs this process has switched on, or from a change of the
 * lists, and compare addresses with both published lists. Two atomic plug flags gate the group
 * orders and the wanted state. A new plug set must be published before the follow-up routines run,
 * since they read the new lists from the globals and get only the old ones as arguments.
 */
#include "plugs/plug_switching.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/text/text.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_hooks.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/sem6000_protocol.hpp"

namespace damvex {

std::atomic<bool> ble_sensor_detect{false};
std::atomic<bool> ble_sensor_tp_detect{false};
std::atomic<bool> ad_sensor_detect{false};

namespace {

// Holds what tells the two groups apart, so that both public entries share one routine. Flag and
// list are references and are read when the order runs.
struct PlugGroup {
  std::string_view function;  // names the caller in its line
  std::string_view context;
  const std::atomic<bool>& detected;
  const Sem6000PlugList& plugs;
};

// False stands for a bad action, a group that is not in use and an empty list as well as for a
// failed plug; the result alone does not tell them apart.
bool switch_group(const PlugGroup& group, std::string_view action, int max_retry, bool gated, bool* any_switched) {
  const std::optional<std::string> normalized = _normalize_ble_switch_action(action);
  if (!normalized) {
    attach_verboselog("[" + std::string(group.function) + "]: ungueltige Aktion '" + std::string(action) +
                      "'; Schaltvorgang abgebrochen");
    return false;
  }
  // One order works on one list, whatever the plug page publishes meanwhile.
  const Sem6000PlugList::Snapshot plugs = group.plugs.get();
  // Checked here so that an absent group stays silent: `_set_ble_device_group` would write a line
  // for the empty list.
  if (!group.detected.load() || plugs->empty()) {
    return false;
  }
  // Runs for "off" as well as "on", but only after the checks above, so a rejected order leaves
  // the history as it is.
  if (group.context == "TP") {
    ble_power_hist_clear("tp");
  }
  return _set_ble_device_group(*plugs, *normalized, group.context, max_retry, gated, any_switched);
}

// `mac` must already be trimmed and in upper case, as `plug_mac` gives it; only the list side is
// normalized here. An entry " aa:bb " matches "AA:BB" but not "aa:bb".
bool in_list(const std::vector<BleDeviceInfo>& plugs, const std::string& mac) {
  return std::any_of(plugs.begin(), plugs.end(), [&](const BleDeviceInfo& p) { return to_upper(trim(p.address)) == mac; });
}

std::string plug_mac(const BleDeviceInfo& plug) { return to_upper(trim(plug.address)); }

constexpr int leaving_switch_off_attempts = 3;

// Both published lists, taken once for a whole decision.
struct PublishedGroups {
  Sem6000PlugList::Snapshot tp = liste_sem6000_tp_devices.get();
  Sem6000PlugList::Snapshot standard = liste_sem6000_devices.get();

  // One group is enough: its flag is set, its list holds the plug and its own condition is true. A
  // plug in neither list is therefore not wanted. The lists are fixed when the object is built,
  // while flags and conditions are read afresh at each call.
  bool wanted_on(const std::string& mac) const {
    return (ble_sensor_detect.load() && in_list(*standard, mac) && standard_plugs_wanted_on()) ||
           (ble_sensor_tp_detect.load() && in_list(*tp, mac) && plug_taupunkt_alarm());
  }
};

void log_switch_off(const std::string& mac, std::string_view why, const Sem6000Switch& result) {
  attach_verboselog("[Rollenwechsel BLE OFF]: " + mac + " (" + std::string(why) + ") " +
                    (result.ok ? "ausgeschaltet und verifiziert" : "nicht sicher ausgeschaltet") +
                    " (status=" + std::to_string(result.code) + ")");
}

// Switches off each plug this process switched on for which `leave_on` is false; true when each went off.
template <class LeaveOn>
bool switch_off_switched_on(LeaveOn leave_on, int max_retry, bool gated, std::string_view why) {
  bool all_off = true;
  for (const BleDeviceInfo& plug : plugs_switched_on()) {
    const std::string mac = plug_mac(plug);
    if (leave_on(mac)) {
      continue;
    }
    const Sem6000Switch result = ble_device_off(&plug, max_retry, gated);
    heartbeat_kick_current_thread();
    log_switch_off(mac, why, result);
    all_off = all_off && result.ok;
    // A cancelled plug ends the pass: those behind it stay untried, and the result is false even
    // when the earlier ones went off. Another failure only lowers the result.
    if (result.code == BLE_CANCELLED) {
      return false;
    }
  }
  // Also true when no plug was on or `leave_on` kept them all.
  return all_off;
}

// What a new plug set changed in one group: `before` the group's list published before it, `now`
// the one published now. A plug changed that `now` holds and `before` did not, or that is among
// `rejoining`.
struct GroupChange {
  bool any = false;
  bool any_switched_on = false;  // among the changed plugs that `now` holds
};
// With `before` {A, B}, `now` {B, C} and `rejoining` {B}, C counts because it is new and B because
// it rejoins. A, which only left, does not count.
GroupChange group_change(const std::vector<BleDeviceInfo>& before, const std::vector<BleDeviceInfo>& now,
                         const std::vector<BleDeviceInfo>& rejoining) {
  GroupChange change;
  for (const BleDeviceInfo& plug : now) {
    const std::string mac = plug_mac(plug);
    if (!in_list(before, mac) || in_list(rejoining, mac)) {
      change.any = true;
      change.any_switched_on = change.any_switched_on || plug_switched_on(mac);
    }
  }
  // A dehumidifier plug off for its reset made its group pending, wherever the plug is now: the
  // group's "on" confirms the others again.
  for (const BleDeviceInfo& plug : rejoining) {
    // Raises `any` alone: a plug that the group no longer holds can bring about the group's "on",
    // but not its "off", which needs `any_switched_on`.
    change.any = change.any || in_list(before, plug_mac(plug));
  }
  return change;
}

// Also true for a plug in neither list, since no group can want it.
bool any_switched_on_not_wanted() {
  const PublishedGroups groups;
  const std::vector<BleDeviceInfo> on = plugs_switched_on();
  return std::any_of(on.begin(), on.end(), [&](const BleDeviceInfo& plug) { return !groups.wanted_on(plug_mac(plug)); });
}

}  // namespace

bool set_ble_tp_devices(std::string_view action, int max_retry, bool gated, bool* any_switched) {
  return switch_group({"set_ble_tp_devices", "TP", ble_sensor_tp_detect, liste_sem6000_tp_devices}, action, max_retry,
                      gated, any_switched);
}

bool set_ble_devices(std::string_view action, int max_retry, bool gated, bool* any_switched) {
  return switch_group({"set_ble_devices", "Standard", ble_sensor_detect, liste_sem6000_devices}, action, max_retry,
                      gated, any_switched);
}

// Membership of a list is what counts here, whether or not the group wants the plug on.
bool switch_off_plugs_outside_roles(int max_retry, bool gated) {
  const PublishedGroups groups;
  return switch_off_switched_on(
      [&](const std::string& mac) { return in_list(*groups.tp, mac) || in_list(*groups.standard, mac); }, max_retry,
      gated, "ohne Rolle");
}

bool plug_wanted_on_now(std::string_view address) { return PublishedGroups{}.wanted_on(to_upper(trim(address))); }

bool switch_off_plugs_not_wanted(std::string_view group, int max_retry, bool gated) {
  const PublishedGroups groups;
  // Any name other than "TP" selects the Standard list.
  const std::vector<BleDeviceInfo>& own = group == "TP" ? *groups.tp : *groups.standard;
  return switch_off_switched_on(
      [&](const std::string& mac) { return in_list(own, mac) || groups.wanted_on(mac); }, max_retry, gated,
      "ohne Einschaltwunsch");
}

// The result is dropped; the outcome of each plug is in the line of `log_switch_off`.
void switch_off_plugs_leaving_roles() {
  const PublishedGroups groups;
  switch_off_switched_on(
      [&](const std::string& mac) { return in_list(*groups.tp, mac) || in_list(*groups.standard, mac); },
      leaving_switch_off_attempts, true, "verlaesst seine Rolle");
}

void follow_group_changes(const std::vector<BleDeviceInfo>& tp_before, const std::vector<BleDeviceInfo>& standard_before,
                          const std::vector<BleDeviceInfo>& rejoining) {
  const PublishedGroups groups;
  // A plug that came into a group keeps what it had until its group switches next, and the
  // status check would only put it right minutes later: a dehumidifier plug's 0 W would count as
  // the dehumidifier's power, a plug that no group wants on would run the device against its rule.
  const GroupChange standard = group_change(standard_before, *groups.standard, rejoining);
  if (standard.any && ble_sensor_detect.load()) {
    if (standard_plugs_wanted_on()) {
      // Marked before the order is queued. The other way round, the worker could finish the order
      // first and the mark would then be left standing.
      standard_ble_mark_on_requested();
      queue_normal_ble_command({"Standard", "on", "Rollenwechsel - Entfeuchter einschalten"});
    } else if (standard.any_switched_on) {
      queue_normal_ble_command({"Standard", "off", "Rollenwechsel - Entfeuchter ausschalten"});
    }
  }
  const GroupChange tp = group_change(tp_before, *groups.tp, rejoining);
  if (tp.any && ble_sensor_tp_detect.load()) {
    if (plug_taupunkt_alarm()) {
      // Cleared now and not only when the order is carried out, so that readings from before the
      // change are gone while it waits in the queue.
      ble_power_hist_clear("tp");
      queue_normal_ble_command({"TP", "on", "Rollenwechsel - Taupunktalarm aktiv"});
    } else if (tp.any_switched_on) {
      queue_normal_ble_command({"TP", "off", "Rollenwechsel - kein Taupunktalarm"});
    }
  }
}

void switch_off_before_pin_reset(const BleDeviceInfo& plug) {
  const std::string mac = plug_mac(plug);
  // The mark comes before the switch-off below, so that no sample can fall between the two and
  // count.
  if (ble_sensor_detect.load() && standard_plugs_wanted_on() && in_list(*liste_sem6000_devices.get(), mac)) {
    standard_ble_mark_on_requested();
  }
  // The record kept since switching on is used, not `plug`; the two are matched by address alone.
  // A plug that this process did not switch on is left as it is, without a line.
  for (const BleDeviceInfo& on : plugs_switched_on()) {
    if (plug_mac(on) == mac) {
      log_switch_off(mac, "vor PIN-Reset", ble_device_off(&on, leaving_switch_off_attempts, true));
      return;
    }
  }
}

// A group in use is enough, whatever state its plugs are in. The second test also catches a plug
// left on when the group is not in use.
bool ble_switch_off_order_needed() { return ble_sensor_detect.load() || any_switched_on_not_wanted(); }

bool ble_tp_switch_off_order_needed() { return ble_sensor_tp_detect.load() || any_switched_on_not_wanted(); }

bool _set_ble_device_group(const std::vector<BleDeviceInfo>& plugs, std::string_view action,
                           std::string_view context, int max_retry, bool gated, bool* any_switched) {
  const std::string p = "[_set_ble_device_group]: ";
  const std::optional<std::string> normalized = _normalize_ble_switch_action(action);
  if (!normalized) {
    attach_verboselog(p + "ungültige Aktion \"" + std::string(action) + "\" fuer Kontext " + std::string(context));
    return false;
  }
  if (plugs.empty()) {
    attach_verboselog(p + "keine Geräte fuer Kontext " + std::string(context) + " konfiguriert");
    return false;
  }
  const bool on = *normalized == "on";
  const std::string tag = "[" + std::string(context) + " BLE " + (on ? "ON" : "OFF") + "]: ";
  bool all_ok = true;
  for (const BleDeviceInfo& plug : plugs) {
    const Sem6000Switch result = on ? ble_device_on(&plug, max_retry, gated) : ble_device_off(&plug, max_retry, gated);
    // One plug can take several attempts; the order as a whole may outlast the worker's time-out.
    heartbeat_kick_current_thread();
    const std::string code = std::to_string(result.code);
    // Only ever set to true here, so the caller has to start it at false. It stays true when a
    // later plug fails or is cancelled.
    if (result.ok && any_switched != nullptr) {
      *any_switched = true;
    }
    if (result.ok) {
      attach_verboselog(tag + plug.address + " erfolgreich geschaltet und verifiziert (status=" + code + ")");
    } else if (result.code == BLE_CANCELLED) {
      attach_verboselog(tag + "Abbruch bei " + plug.address + " (status=" + code + " = BLE_CANCELLED)");
      return false;
    } else {
      attach_verboselog(tag + plug.address + " nach " + std::to_string(max_retry) +
                        " Versuch(en) nicht sicher geschaltet (status=" + code + ")");
      all_ok = false;
    }
  }
  return all_ok;
}

void leistungsmesser_vergessen() {
  ad_sensor_detect = false;
  ble_sensor_detect = false;
  ble_sensor_tp_detect = false;
}

void ad_wandler_erkannt() { ad_sensor_detect = true; }

// Sets both roles outright: false takes a group out of use, and its orders then return false
// without a line.
void steckdosenrollen_setzen(bool tp, bool standard) {
  ble_sensor_tp_detect = tp;
  ble_sensor_detect = standard;
}

// Leaves the Standard flag as it is, unlike `steckdosenrollen_setzen`.
void tp_steckdosen_gefunden(bool tp) { ble_sensor_tp_detect = tp; }

void standard_steckdosen_gefunden() { ble_sensor_detect = true; }


}  // namespace damvex
