/*
 * Decides at program start how the dehumidifier's power is measured: by the internal AD converter,
 * by Bluetooth plugs, by a fixed wattage, or not at all as a room monitor. The entry point reads
 * the power setting once and tries the converter first; plugs come from the device file or,
 * lacking that, from a single search. Configured plugs are queried with retries and staged adapter
 * recovery, and one that stays silent is reported but keeps its role. The live plug lists and the
 * role flags carry the result, and the flags decide at the end whether the fallback to room
 * monitor applies.
 */
#include "plugs/plug_startup.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "foundation/device/program_ends.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/mail/config_save.hpp"
#include "foundation/process/stop_request.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/settings/settings.hpp"
#include "foundation/text/text.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/ble_recovery.hpp"
#include "plugs/plug_detection.hpp"
#include "plugs/plug_error_mail.hpp"
#include "plugs/plug_hooks.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/plug_registry.hpp"
#include "plugs/plug_switching.hpp"

namespace damvex {

// Copies of the device file's two inactive roles, replaced when the file is loaded. The check of
// lost plugs edits both in place, and the room monitor fallback prints them, so they stay empty
// when no file was read.
std::vector<BleDeviceInfo> file_passive_sem6000;
std::vector<BleDeviceInfo> file_nocommunication_sem6000;

namespace {

constexpr std::string_view raummonitor_text = "Kein Luftentfeuchter konfiguriert. Der Betrieb erfolgt als Raummonitor.";
constexpr std::string_view kein_leistungsmesser_text =
    "Keinen Leistungsmesser zur Ueberwachung des Luftentfeuchters erkannt. Der Betrieb erfolgt als Raummonitor.";
constexpr std::string_view ersteinrichtung_text = "Ersteinrichtung des Quarnivo erfolgt.";
constexpr const char* role_standard = "Standard";
constexpr const char* role_tp = "Taupunktzusatz";
constexpr double recovery_radio_wait_s = 8.0;

// Removed at every start with a positive power setting and written again only when the converter
// answers, so its presence reflects the latest detection.
std::string dateiname_adwandler_detect() { return webserver_dateipfad() + "damvex_adwandler_detect.dat"; }

// A marker for the front end; a full card must not stop the start for it.
void write_marker(const std::string& path, std::string_view text) {
  run_logged([&] {
    write_synced_file(path, text);
  });
}

// The graphs of water vapour and energy show nothing without a dehumidifier: their suppression
// files carry the reason.
void write_graph_deny_files(std::string_view text) {
  for (const char* name : {"grafik_wasserdampf.deny", "grafik_energie.deny"}) {
    write_marker(webserver_dateipfad() + name, text);
  }
}

void journal_and_bootlog(std::string_view text, std::string_view level = "info") {
  journalctl_log(text, level);
  attach_bootlog(text);
}

// Counts as "reachable/total": two plugs that answered and one missing give "2/3", a role without
// plugs gives "0/0".
std::string available(const std::vector<BleDeviceInfo>& ok, const std::vector<BleDeviceInfo>& missing) {
  return std::to_string(ok.size()) + "/" + std::to_string(ok.size() + missing.size());
}

// The key includes the PIN, so the same address with another PIN counts as a different plug.
bool same_plug(const BleDeviceInfo& a, const BleDeviceInfo& b) { return _dev_key(a) == _dev_key(b); }

bool contains_plug(const std::vector<BleDeviceInfo>& list, const BleDeviceInfo& plug) {
  return std::any_of(list.begin(), list.end(), [&](const BleDeviceInfo& p) { return same_plug(p, plug); });
}

// Takes the active plugs for the check and, separately, the complete role lists for the file. The
// outcome changes the start status and the logs, but no list: a plug that does not answer remains
// configured.
void check_configured_plugs(const std::vector<BleDeviceInfo>& tp, const std::vector<BleDeviceInfo>& standard,
                            bool rssi_changed, const Sem6000RoleLists& lists) {
  std::vector<std::string> names;
  for (const BleDeviceInfo& plug : tp) {
    names.push_back(_format_sem6000_device(plug, role_tp));
  }
  for (const BleDeviceInfo& plug : standard) {
    names.push_back(_format_sem6000_device(plug, role_standard));
  }
  journalctl_log(std::string(names.size() == 1 ? "konfigurierter externer Bluetooth Sensor "
                                               : "konfigurierte externe Bluetooth Sensoren ") +
                 join(names, ", ") + " zur Ueberwachung und Leistungsmessung");
  // Saves new signal values before the check, which can take minutes with silent plugs. All four
  // lists are passed because the write replaces the whole file; passing the active groups alone
  // would drop the passive and lost plugs.
  if (rssi_changed) {
    writefile_sem6000(lists);
  }
  const StartupBleCheck check = _startup_ble_check_with_recovery(tp, standard);
  // A role is available only if it has plugs and none is missing. The test for an empty list is
  // needed because a role without plugs has nothing missing either and would otherwise count as
  // available.
  ble_startstatus_setzen(!standard.empty() && check.standard_missing.empty(), !tp.empty() && check.tp_missing.empty());
  const std::string summary = "BLE Startstatus: Standard " + available(check.standard_ok, check.standard_missing) +
                              " verfügbar, Taupunktzusatz " + available(check.tp_ok, check.tp_missing) +
                              " verfügbar. Fehlende Standardgeräte: " + _format_device_list(check.standard_missing) +
                              "; fehlende TP-Geräte: " + _format_device_list(check.tp_missing) +
                              ". Konfigurierte Rollen bleiben erhalten.";
  const bool missing = !check.standard_missing.empty() || !check.tp_missing.empty();
  journal_and_bootlog(summary, missing ? "warning" : "info");
}

// Brings the device file into memory: refresh signal values, publish the active plugs, then either
// check them or, with no active plug, look whether a lost one answers again.
void load_device_file() {
  Sem6000RoleLists lists = readfile_sem6000();
  // Addresses of all four roles are collected first, so that one scan serves every list.
  std::vector<std::string> macs;
  for (const auto& role : SEM6000_ROLES) {
    for (const BleDeviceInfo& plug : lists.of(role.role)) {
      macs.push_back(plug.address);
    }
  }
  bool rssi_changed = false;
  if (!macs.empty()) {
    const std::map<std::string, int> rssi = ble_scan_rssi_for_macs(macs, 3.0);
    for (const auto& role : SEM6000_ROLES) {
      // Each list is replaced by its updated copy; one changed role is enough to make the file
      // worth rewriting.
      auto [updated, changed] = _apply_rssi_map_to_list(lists.of(role.role), rssi);
      lists.of(role.role) = std::move(updated);
      rssi_changed = rssi_changed || changed;
    }
    if (rssi_changed) {
      attach_verboselog("[init_leistungsmessung_startup]: RSSI/Entfernung fuer konfigurierte Devices aktualisiert");
    }
  }
  // Only the live lists get these groups. `lists` keeps the roles as the file had them, because it
  // is what gets written back.
  const PlugGroups groups = plug_groups_taken_once(lists.active_tp, lists.active);
  steckdosenlisten_setzen(groups.tp, groups.standard);
  file_passive_sem6000 = lists.passive;
  file_nocommunication_sem6000 = lists.nocommunication;
  steckdosenrollen_setzen(!groups.tp.empty(), !groups.standard.empty());
  if (ble_sensor_tp_detect.load() || ble_sensor_detect.load()) {
    check_configured_plugs(groups.tp, groups.standard, rssi_changed, lists);
    return;
  }
  if (file_nocommunication_sem6000.empty()) {
    return;
  }
  journal_and_bootlog(
      "keine aktiven BLE Devices vorhanden, aber verlorene/nocommunication Devices gefunden – pruefe nocommunication",
      "warning");
  // Works directly on the two file-level lists. A plug found again becomes passive, not active,
  // and no role flag is set here, so the caller still ends up in the room monitor fallback.
  const int moved = _check_nocomm_and_move_to_passive(file_nocommunication_sem6000, file_passive_sem6000);
  if (moved > 0) {
    // The edited lists go back into `lists` first, since the write takes all four roles from
    // there.
    lists.passive = file_passive_sem6000;
    lists.nocommunication = file_nocommunication_sem6000;
    writefile_sem6000(lists);
  }
  journal_and_bootlog("nocommunication-Pruefung beendet: nach passive verschoben=" + std::to_string(moved) +
                          ", verbleibend nocommunication=" + std::to_string(file_nocommunication_sem6000.size()),
                      "warning");
}

// Runs when there is neither a device file nor the marker of an earlier search. The marker is
// written at the end whatever the result, so an empty search is not repeated at the next start.
void first_plug_search() {
  journal_and_bootlog("Ersteinrichtung: suche nach neuen Bluetooth Energiekosten-Messgeraeten.");
  const auto [found_tp, found_standard] = detect_sem6000(false);
  const auto [tp, standard] = plug_groups_taken_once(found_tp, found_standard);
  steckdosenlisten_setzen(tp, standard);
  tp_steckdosen_gefunden(!tp.empty());
  // Only a found standard plug confirms communication and saves the configuration; a dew-point
  // plug alone just sets its own state above.
  if (!standard.empty()) {
    standard_steckdosen_gefunden();
    ble_standard_kommunikation_bestaetigt();
    {
      std::lock_guard lock(settings_mutex());
      write_json_config();
    }
    const bool one = standard.size() == 1;
    journal_and_bootlog(std::string("Externe") + (one ? "r" : "") + " Bluetooth Sensor" + (one ? "" : "en") + " " +
                        _format_device_list(standard, role_standard) +
                        " zur Ueberwachung und Leistungsmessung gefunden und konfiguriert.");
  }
  // Also when it found nothing: one search on a new device, after that the plug page.
  write_marker(dateiname_sem6000_onetime(), ersteinrichtung_text);
}

// Last resort when the plug setting is in force but neither the converter nor an active plug was
// found. Once the saved power is 0, the next start takes the early room monitor exit and looks for
// no meter.
void fall_back_to_room_monitor() {
  const std::string line =
      "Bluetooth Konfiguration pruefen! Aktive Sensoren fuer Taupunktzuschaltung: " +
      _format_device_list(*liste_sem6000_tp_devices.get(), role_tp) +
      ", aktive Sensoren: " + _format_device_list(*liste_sem6000_devices.get(), role_standard) +
      ", passive Sensoren: " + _format_device_list(file_passive_sem6000, "passiv") +
      ", verlorene Sensoren: " + _format_device_list(file_nocommunication_sem6000, "verloren");
  attach_bootlog(line);
  journalctl_log(line, "warning");
  {
    // Held over both the change and the save, so that no other holder of the mutex can alter the
    // settings in between.
    std::lock_guard lock(settings_mutex());
    change_settings([](Settings& s) {
      // The number and its text form must change together, or the two would show different powers.
      s.leistungsaufnahme_entfeuchter_watt = 0;
      s.leistungsaufnahme_entfeuchter_watt_html = "0";
    });
    write_graph_deny_files(kein_leistungsmesser_text);
    journal_and_bootlog(kein_leistungsmesser_text, "warning");
    write_json_config("mail", "Umstellung auf Raummonitor");
  }
}

}  // namespace

// The start tests only whether this file exists; its text is not read here.
std::string dateiname_sem6000_onetime() { return webserver_dateipfad() + "sem6000_onetime.dat"; }

// Splits the plugs into those that answered and those that did not, both in input order. Any
// answer without error counts, whether the plug is on or off.
std::pair<std::vector<BleDeviceInfo>, std::vector<BleDeviceInfo>> _check_ble_devices(
    const std::vector<BleDeviceInfo>& plugs, std::string_view role, int max_tries, double pause_s) {
  const std::string r(role);
  std::vector<BleDeviceInfo> ok;
  std::vector<BleDeviceInfo> missing;
  // At least one attempt, so that a zero or negative limit cannot mark a plug missing without
  // asking it.
  const int tries = std::max(1, max_tries);
  for (const BleDeviceInfo& plug : plugs) {
    std::optional<Sem6000Status> answer;
    for (int attempt = 1; attempt <= tries && !answer; ++attempt) {
      const Sem6000Status s = ble_device_status(&plug);
      if (!s.error) {
        answer = s;
        break;
      }
      attach_verboselog("[BLE Startprüfung]: [" + r + "] " + plug.address + " nicht erreichbar (Versuch " +
                        std::to_string(attempt) + "/" + std::to_string(tries) + ")");
      // No pause after the last attempt: three tries with 10 s between them cost a silent plug 20
      // s of waiting, plus the queries themselves.
      if (attempt < tries) {
        pause(pause_s);
      }
    }
    if (answer) {
      attach_verboselog("[BLE Startprüfung]: [" + r + "] " + plug.address + " " + (answer->on ? "ON" : "OFF") +
                        " (OK)");
      journal_and_bootlog(_format_sem6000_device(plug, role) + ": OK");
      ok.push_back(plug);
    } else {
      const std::string line = _format_sem6000_device(plug, role) + ": beim Programmstart nach " +
                               std::to_string(tries) + " Versuchen nicht erreichbar; Rolle bleibt erhalten";
      journalctl_log(line, "warning");
      attach_bootlog(line);
      missing.push_back(plug);
    }
  }
  return {ok, missing};
}

// Checks both roles, then runs recovery rounds aimed at one missing plug each, with a full recheck
// after every round. It ends when nothing is missing, the rounds are used up or a target stays
// silent.
StartupBleCheck _startup_ble_check_with_recovery(const std::vector<BleDeviceInfo>& tp,
                                                 const std::vector<BleDeviceInfo>& standard) {
  const std::string p = "[BLE Start-Recovery]: ";
  attach_verboselog(p + "beginne rollenbewahrende Startprüfung");
  StartupBleCheck c;
  std::tie(c.standard_ok, c.standard_missing) = _check_ble_devices(standard, role_standard, 3, 10.0);
  std::tie(c.tp_ok, c.tp_missing) = _check_ble_devices(tp, role_tp, 3, 10.0);
  // One round per plug missing at first: two standard and one dew-point plug give three rounds.
  // With none missing the limit is 1, but the loop condition skips the loop.
  const int max_rounds = std::max<int>(1, static_cast<int>(c.standard_missing.size() + c.tp_missing.size()));
  for (int round = 1; round <= max_rounds && (!c.standard_missing.empty() || !c.tp_missing.empty()); ++round) {
    const bool standard_target = !c.standard_missing.empty();
    // A copy, not a reference: the recheck below replaces the lists this element comes from, and
    // the target is still needed afterwards.
    const BleDeviceInfo target = standard_target ? c.standard_missing.front() : c.tp_missing.front();
    const std::string role = standard_target ? role_standard : role_tp;
    attach_verboselog(p + "Runde " + std::to_string(round) + "/" + std::to_string(max_rounds) + ", Ziel=" + role + " " +
                      target.address + "; starte gestufte Adapter-Recovery");
    // The returned value is only logged; whether the round helped is decided by the recheck.
    const bool recovered = ble_recover("Start-Recovery " + role + " " + target.address, bluetooth_interface.get(), 6,
                                       target, recovery_radio_wait_s, 2, true);
    pause(5.0);
    // Asks every plug again, not just the target, since work on the shared adapter can change the
    // reachability of the others too.
    std::tie(c.standard_ok, c.standard_missing) = _check_ble_devices(standard, role_standard, 2, 5.0);
    std::tie(c.tp_ok, c.tp_missing) = _check_ble_devices(tp, role_tp, 2, 5.0);
    attach_verboselog(p + "Runde " + std::to_string(round) + " beendet, recovered=" + bool_text(recovered) +
                      ", Standard verfügbar=" + available(c.standard_ok, c.standard_missing) +
                      ", TP verfügbar=" + available(c.tp_ok, c.tp_missing));
    // A target that is still missing ends the recovery. With A and B missing, round 1 aims at A;
    // if A answers, round 2 aims at B, but if A stays silent there is no round for B.
    if (contains_plug(standard_target ? c.standard_missing : c.tp_missing, target)) {
      break;
    }
  }
  for (const BleDeviceInfo& plug : c.standard_missing) {
    ble_device_error_mail("high", std::string("Start-Recovery erfolglos; Rolle ") + role_standard + " bleibt erhalten",
                          &plug);
  }
  for (const BleDeviceInfo& plug : c.tp_missing) {
    ble_device_error_mail("high", std::string("Start-Recovery erfolglos; Rolle ") + role_tp + " bleibt erhalten", &plug);
  }
  attach_verboselog(p + "Ergebnis Standard verfügbar=" + available(c.standard_ok, c.standard_missing) +
                    ", TP verfügbar=" + available(c.tp_ok, c.tp_missing) + "; Konfiguration unverändert");
  return c;
}

// Asks each lost plug and moves those that answer to `passive`, changing both lists in place.
// Returns the number moved; saving the file is left to the caller.
int _check_nocomm_and_move_to_passive(std::vector<BleDeviceInfo>& nocommunication, std::vector<BleDeviceInfo>& passive,
                                      std::string_view role_label, int max_tries, double pause_s) {
  const std::string p = "[Status BLE Messgeraet]: ";
  const std::string label(role_label);
  const int tries = std::max(1, max_tries);
  int moved = 0;
  // The loop runs over a copy because moved plugs are erased from `nocommunication` meanwhile,
  // which would invalidate its iterators.
  const std::vector<BleDeviceInfo> lost = nocommunication;
  for (const BleDeviceInfo& plug : lost) {
    std::optional<Sem6000Status> answer;
    for (int attempt = 1; attempt <= tries; ++attempt) {
      const Sem6000Status s = ble_device_status(&plug);
      // Tested after every query and before its answer is used, so a stop request does not have to
      // wait for the remaining attempts and plugs.
      if (shutdown_event.is_set()) {
        hauptprogramm_beenden(shutdown_reason.get().value_or("CTRL-C"));
      }
      if (!s.error) {
        answer = s;
        break;
      }
      attach_verboselog(p + "pruefe [" + plug.address + "] aus " + label + " - Fehler (Versuch " +
                        std::to_string(attempt) + "/" + std::to_string(tries) + ")");
      if (attempt < tries) {
        pause(pause_s);
      }
    }
    if (!answer) {
      attach_verboselog(p + "pruefe [" + plug.address + "] aus " + label + " - weiterhin Fehler (final nach " +
                        std::to_string(tries) + " Versuchen)");
      continue;
    }
    const bool added = _append_unique_device(passive, &plug);
    const bool removed = _remove_device_by_key(nocommunication, &plug);
    // Counted, logged and mailed only if both lists changed. A plug whose key `passive` already
    // held is not added twice; it still leaves `nocommunication`, with just a verbose line.
    if (added && removed) {
      ++moved;
      const std::string line = _format_sem6000_device(plug, "passiv") + ": wieder erreichbar (" +
                               (answer->on ? "ON" : "OFF") + ") -> nach passive verschoben";
      journalctl_log(line, "warning");
      attach_bootlog(line);
      ble_device_error_mail("high", "SEM-6000 wieder erreichbar – als passiv markiert", &plug);
    } else {
      attach_verboselog(p + "Verschiebung inkonsistent (added_passive=" + bool_text(added) +
                        ", removed_nocomm=" + bool_text(removed) + ") [" + plug.address + "]");
    }
  }
  return moved;
}

// Order matters here: earlier detection results are cleared first, the converter is asked before
// any plug, and the fallback is judged last, when all flags are set.
void init_leistungsmessung_startup() {
  leistungsmesser_vergessen();
  const int watt = settings()->leistungsaufnahme_entfeuchter_watt;
  // A power of 0 or less means no dehumidifier, so no meter is looked for and the energy graphs
  // are suppressed.
  if (watt <= 0) {
    write_graph_deny_files(raummonitor_text);
    attach_bootlog(raummonitor_text);
    journalctl_log(raummonitor_text);
    return;
  }
  std::error_code ec;
  // The overload with an error code does not throw, so a marker that is absent or cannot be
  // deleted does not stop the start.
  std::filesystem::remove(dateiname_adwandler_detect(), ec);
  // Zero is a valid reading, for instance with the device switched off; only a negative value
  // means no converter. Once it is found, the device file is not loaded.
  if (plug_ad_scheinleistung_va() >= 0) {
    ad_wandler_erkannt();
    constexpr std::string_view erkannt = "AD-Wandler: interner Sensor zur Ueberwachung und Leistungsmessung erkannt.";
    attach_bootlog(erkannt);
    journalctl_log(erkannt);
    write_marker(dateiname_adwandler_detect(), ersteinrichtung_text);
    plug_ad_leistungskalibrierung_lesen();
  } else if (watt == leistung_ble_watt) {
    ble_startstatus_setzen(false, false);
    // An existing file rules out the search even if it turns out to hold no plugs; it then yields
    // empty lists.
    if (std::filesystem::exists(dateiname_sem6000_liste_json(), ec)) {
      load_device_file();
    } else if (!std::filesystem::exists(dateiname_sem6000_onetime(), ec)) {
      first_plug_search();
    }
  }
  const bool plugs = ble_sensor_detect.load() || ble_sensor_tp_detect.load();
  // A positive power other than `leistung_ble_watt` needs no meter, so it passes here even with
  // nothing detected. Only the plug setting without any meter goes on to the fallback.
  if (ad_sensor_detect.load() || plugs || watt != leistung_ble_watt) {
    plug_letzte_ausschaltung_uebernehmen();
    return;
  }
  fall_back_to_room_monitor();
}

}  // namespace damvex
