#include "controller/plug_commands.hpp"

#include <set>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/progress_file.hpp"
#include "foundation/startup/system_watchdog.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "plugs/plug_detection.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/plug_registry.hpp"
#include "plugs/plug_switching.hpp"
#include "plugs/sem6000_protocol.hpp"

namespace damvex {

namespace {

constexpr std::string_view reset_prefix = "[webconfig PIN reset]: ";

std::string address_key(std::string_view address) { return to_upper(trim(address)); }

void remove_address(Sem6000RoleLists& lists, const std::string& key) {
  for (const Sem6000RoleEntry& role : SEM6000_ROLES) {
    std::erase_if(lists.of(role.role), [&](const BleDeviceInfo& p) { return address_key(p.address) == key; });
  }
}

// Puts the live lists, the role state and the plugs' switching in line with a configured plug set;
// `rejoining`: the plugs whose PIN reset was tried, which were switched off for it.
void take_plug_set(const std::vector<BleDeviceInfo>& tp_given, const std::vector<BleDeviceInfo>& standard_given,
                   const std::vector<BleDeviceInfo>& rejoining = {}) {
  const PlugGroups set = plug_groups_taken_once(tp_given, standard_given);
  const Sem6000PlugList::Snapshot tp_before = liste_sem6000_tp_devices.get();
  const Sem6000PlugList::Snapshot standard_before = liste_sem6000_devices.get();
  steckdosenlisten_setzen(set.tp, set.standard);
  // The worker switches a group only while its role flag is set.
  _handle_sem6000_config_result(set.tp, set.standard);
  // Published first: an order under way with the old lists then cannot leave a plug on behind
  // this switch-off (the worker's end of every order looks at the published lists).
  switch_off_plugs_leaving_roles();
  follow_group_changes(*tp_before, *standard_before, rejoining);
}

}  // namespace

Sem6000RoleLists apply_plug_web_actions(Sem6000RoleLists lists, const PlugPinReset& pin_reset) {
  const Sem6000RoleLists as_read = lists;
  std::set<std::string> done;
  for (const Sem6000RoleEntry& role : SEM6000_ROLES) {
    for (const BleDeviceInfo& plug : as_read.of(role.role)) {
      const std::string key = address_key(plug.address);
      if (done.contains(key)) {
        continue;
      }
      if (plug.action == "entfernen") {
        remove_address(lists, key);
        done.insert(key);
        continue;
      }
      if (plug.action != "PIN reset") {
        continue;
      }
      const PinResetOutcome outcome = pin_reset(plug);
      if (outcome.reset_code != BLE_OK) {
        attach_verboselog(std::string(reset_prefix) + "Reset auf Werks-PIN für " + _plug_text_for_log(plug.address) +
                          " fehlgeschlagen (status=" + std::to_string(outcome.reset_code) + ")");
        continue;
      }
      if (outcome.change_code != BLE_OK) {
        attach_verboselog(std::string(reset_prefix) + "Setzen neuer PIN für " + _plug_text_for_log(plug.address) +
                          " fehlgeschlagen (status=" + std::to_string(outcome.change_code) + ")");
        // The reset went through: whatever the record said, the plug now answers to the factory PIN.
        std::vector<BleDeviceInfo>& list = lists.of(role.role);
        for (BleDeviceInfo& entry : list) {
          if (entry == plug) {
            entry.pin = SEM6000_FACTORY_PIN();
            break;
          }
        }
        continue;
      }
      attach_verboselog(std::string(reset_prefix) + "neue PIN für " + _plug_text_for_log(plug.address) + " erfolgreich gesetzt");
      BleDeviceInfo moved = plug;
      moved.pin = outcome.new_pin;
      moved.action.clear();
      remove_address(lists, key);
      lists.passive.push_back(std::move(moved));
      done.insert(key);
      attach_verboselog(std::string(reset_prefix) + "Gerät " + _plug_text_for_log(plug.address) + " in Gruppe 'Passive Geräte' verschoben");
    }
  }
  return lists;
}

PinResetOutcome reset_plug_to_new_pin(const BleDeviceInfo& plug) {
  // After the reset no PIN the program knows may reach it: a plug that is on goes off first.
  switch_off_before_pin_reset(plug);
  PinResetOutcome outcome{ble_device_force_reset_pin(&plug), BLE_COMM_ERROR, ""};
  if (outcome.reset_code != BLE_OK) {
    return outcome;
  }
  BleDeviceInfo record = plug;
  record.pin = SEM6000_FACTORY_PIN();
  const std::optional<std::string> pin = _new_random_pin();
  if (!pin) {
    attach_verboselog(std::string(reset_prefix) + "Zufallsquelle liefert keine neue PIN für " +
                      log_text(plug.address));
    return outcome;
  }
  outcome.change_code = ble_device_change_pin(&record, *pin);
  if (outcome.change_code == BLE_OK) {
    outcome.new_pin = record.pin;
  }
  return outcome;
}

bool action_ble_config_apply(const std::string& request_id, const nlohmann::ordered_json&) {
  const MainWatchdogBlockScope block("BLE Einrichtung");
  // A missing or unreadable file must not read as an order to remove every plug.
  std::string reason;
  std::optional<Sem6000RoleLists> order = read_sem6000_webconfig_order(reason);
  const std::string path = dateiname_sem6000_liste_webconfig();
  if (!order) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      // By its exact path, whatever stands there: the page writes a fresh one with its next order.
      run_cmd({"rm", "-f", "--", path});
    }
    attach_verboselog("[Action]: Plug-Konfiguration verworfen (" + reason + ") request_id=" + request_id);
    // The page waits on the progress file and would go on showing what an earlier check left. The
    // reason stays in the verbose log: it quotes the file, and the progress file is HTML.
    writefile_php_check(plug_config_invalid_progress_text);
    throw Error(std::string(plug_config_invalid_text));
  }
  writefile_php_check(plug_check_running_text);
  run_cmd({"rm", "-f", "--", path});
  std::vector<BleDeviceInfo> reset_tried;
  const Sem6000RoleLists lists = apply_plug_web_actions(std::move(*order), [&reset_tried](const BleDeviceInfo& plug) {
    reset_tried.push_back(plug);
    return reset_plug_to_new_pin(plug);
  });
  try {
    writefile_sem6000(lists);
  } catch (...) {
    rethrow_if_process_ended();
    // The old plug set stays in force; a plug that was switched off for its reset still follows it.
    follow_group_changes(*liste_sem6000_tp_devices.get(), *liste_sem6000_devices.get(), reset_tried);
    throw;
  }
  writefile_php_check(plug_check_done_text);
  take_plug_set(lists.active_tp, lists.active, reset_tried);
  attach_verboselog("[Action]: BLE-Konfiguration übernommen request_id=" + request_id);
  return false;
}

bool action_ble_device_search(const std::string& request_id, const nlohmann::ordered_json& payload) {
  const MainWatchdogBlockScope block("automatische BLE Konfiguration");
  writefile_php_check(plug_check_running_text);
  const bool force_pin_reset = json_member_exactly_true(payload, "force_pin_reset");
  const auto [tp, standard] = detect_sem6000(force_pin_reset);
  writefile_php_check(plug_check_done_text);
  take_plug_set(tp, standard);
  attach_verboselog("[Action]: BLE-Gerätesuche abgeschlossen request_id=" + request_id);
  return false;
}

}  // namespace damvex
