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

struct PlugGroup {
  std::string_view function;  // names the caller in its line
  std::string_view context;
  const std::atomic<bool>& detected;
  const Sem6000PlugList& plugs;
};

bool switch_group(const PlugGroup& group, std::string_view action, int max_retry, bool gated, bool* any_switched) {
  const std::optional<std::string> normalized = _normalize_ble_switch_action(action);
  if (!normalized) {
    attach_verboselog("[" + std::string(group.function) + "]: ungueltige Aktion '" + std::string(action) +
                      "'; Schaltvorgang abgebrochen");
    return false;
  }
  // One order works on one list, whatever the plug page publishes meanwhile.
  const Sem6000PlugList::Snapshot plugs = group.plugs.get();
  if (!group.detected.load() || plugs->empty()) {
    return false;
  }
  if (group.context == "TP") {
    ble_power_hist_clear("tp");
  }
  return _set_ble_device_group(*plugs, *normalized, group.context, max_retry, gated, any_switched);
}

bool in_list(const std::vector<BleDeviceInfo>& plugs, const std::string& mac) {
  return std::any_of(plugs.begin(), plugs.end(), [&](const BleDeviceInfo& p) { return to_upper(trim(p.address)) == mac; });
}

// Some plug of `now` is in no entry of `before`.
bool any_entered(const std::vector<BleDeviceInfo>& before, const std::vector<BleDeviceInfo>& now) {
  return std::any_of(now.begin(), now.end(),
                     [&](const BleDeviceInfo& p) { return !in_list(before, to_upper(trim(p.address))); });
}

constexpr int leaving_switch_off_attempts = 3;

// Switches off each plug this process switched on that is in neither list; true when each went off.
bool switch_off_outside(const std::vector<BleDeviceInfo>& tp, const std::vector<BleDeviceInfo>& standard,
                        int max_retry, bool gated, std::string_view why) {
  bool all_off = true;
  for (const BleDeviceInfo& plug : plugs_switched_on()) {
    const std::string mac = to_upper(trim(plug.address));
    if (in_list(tp, mac) || in_list(standard, mac)) {
      continue;
    }
    const Sem6000Switch result = ble_device_off(&plug, max_retry, gated);
    heartbeat_kick_current_thread();
    attach_verboselog("[Rollenwechsel BLE OFF]: " + mac + " (" + std::string(why) + ") " +
                      (result.ok ? "ausgeschaltet und verifiziert" : "nicht sicher ausgeschaltet") +
                      " (status=" + std::to_string(result.code) + ")");
    all_off = all_off && result.ok;
    if (result.code == BLE_CANCELLED) {
      return false;
    }
  }
  return all_off;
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

bool switch_off_plugs_outside_roles(int max_retry, bool gated) {
  return switch_off_outside(*liste_sem6000_tp_devices.get(), *liste_sem6000_devices.get(), max_retry, gated,
                            "ohne Rolle");
}

void switch_off_plugs_leaving_roles(const std::vector<BleDeviceInfo>& tp, const std::vector<BleDeviceInfo>& standard) {
  switch_off_outside(tp, standard, leaving_switch_off_attempts, true, "verlaesst seine Rolle");
}

void switch_on_plugs_entering_roles(const std::vector<BleDeviceInfo>& tp_before,
                                    const std::vector<BleDeviceInfo>& standard_before) {
  // The relay's switch-on came before this plug had the role; the status check would only put it
  // right minutes later, and meanwhile its 0 W would count as the dehumidifier's power.
  if (ble_sensor_detect.load() && standard_plugs_wanted_on() &&
      any_entered(standard_before, *liste_sem6000_devices.get())) {
    standard_ble_mark_on_requested();
    queue_normal_ble_command({"Standard", "on", "Rollenwechsel - Entfeuchter einschalten"});
  }
  if (ble_sensor_tp_detect.load() && plug_taupunkt_alarm() &&
      any_entered(tp_before, *liste_sem6000_tp_devices.get())) {
    ble_power_hist_clear("tp");
    queue_normal_ble_command({"TP", "on", "Rollenwechsel - Taupunktalarm aktiv"});
  }
}

void switch_off_before_pin_reset(const BleDeviceInfo& plug) {
  const std::string mac = to_upper(trim(plug.address));
  for (const BleDeviceInfo& on : plugs_switched_on()) {
    if (to_upper(trim(on.address)) == mac) {
      const Sem6000Switch result = ble_device_off(&on, leaving_switch_off_attempts, true);
      attach_verboselog("[Rollenwechsel BLE OFF]: " + mac + " (vor PIN-Reset) " +
                        (result.ok ? "ausgeschaltet und verifiziert" : "nicht sicher ausgeschaltet") +
                        " (status=" + std::to_string(result.code) + ")");
      return;
    }
  }
}

bool ble_switch_off_order_needed() {
  if (ble_sensor_detect.load()) {
    return true;
  }
  const std::vector<BleDeviceInfo> tp = *liste_sem6000_tp_devices.get();
  const std::vector<BleDeviceInfo> standard = *liste_sem6000_devices.get();
  for (const BleDeviceInfo& plug : plugs_switched_on()) {
    const std::string mac = to_upper(trim(plug.address));
    if (!in_list(tp, mac) && !in_list(standard, mac)) {
      return true;
    }
  }
  return false;
}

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

void steckdosenrollen_setzen(bool tp, bool standard) {
  ble_sensor_tp_detect = tp;
  ble_sensor_detect = standard;
}

void tp_steckdosen_gefunden(bool tp) { ble_sensor_tp_detect = tp; }

void standard_steckdosen_gefunden() { ble_sensor_detect = true; }


}  // namespace damvex
