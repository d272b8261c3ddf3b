/*
 * Turns requests from ordinary threads into Bluetooth jobs: nearly every radio function checks the
 * stop event and `ble_loop`, copies address and PIN out of the record, hands a lambda to `run_ble`
 * and waits for it under a time limit. Radio exceptions are sorted by `current_radio_failure` and
 * become BLE_ codes, false or empty results. The PIN change is different, as it runs its exchange
 * on the calling thread and uses the loop only to verify or reset. Calls share two things: the map
 * of plugs ordered on, keyed by upper-case address, and the count of failed meter readings.
 */
#include "plugs/plug_operations.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/progress_file.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "foundation/text/guarded.hpp"
#include "foundation/text/html_text.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/cancel_token.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "plugs/ble_central_slot.hpp"
#include "plugs/ble_loop.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_recovery.hpp"
#include "plugs/plug_error_mail.hpp"
#include "plugs/sem6000_connection.hpp"
#include "plugs/sem6000_protocol.hpp"

namespace damvex {

// One count for all plugs: a successful reading of one plug clears it, and failures of different
// plugs add up.
std::atomic<int> ble_energymeter_error_count{0};

namespace {

bool stop_requested() { return ble_stop_event.is_set(); }

// This trimmed upper-case form is the key of the switched-on map, so every access to the map must
// use it. An empty result means the record has no usable address, which the callers test before
// any radio work.
std::string mac_of(const BleDeviceInfo& plug) { return to_upper(trim(plug.address)); }

// Only an empty PIN is replaced by the factory PIN; any other stored text goes to `_normalize_pin`
// as it is.
std::string pin_of(const BleDeviceInfo& plug) {
  return _normalize_pin(plug.pin.empty() ? SEM6000_FACTORY_PIN() : plug.pin);
}

// Touched by the worker, the supervision, the main thread and the stop.
Guarded<std::map<std::string, BleDeviceInfo>>& switched_on_records() {
  // Allocated once and never destroyed, so a thread still running while the process exits cannot
  // meet a map that is already gone.
  static auto* records = new Guarded<std::map<std::string, BleDeviceInfo>>();
  return *records;
}

// The map keeps a full copy, so the plug can be switched off later without the caller's record.
// Ordering the same plug on again replaces the copy and with it the stored PIN.
void note_switched_on(const BleDeviceInfo& plug, const std::string& mac) {
  switched_on_records().with([&](std::map<std::string, BleDeviceInfo>& records) { records.insert_or_assign(mac, plug); });
}

void note_switched_off(const std::string& mac) {
  switched_on_records().with([&](std::map<std::string, BleDeviceInfo>& records) { records.erase(mac); });
}

// Changes an entry that exists and never adds one, since an added entry would mark the plug as
// switched on. Without this update the records from `plugs_switched_on` would carry a PIN the plug
// no longer accepts.
void note_new_pin(const std::string& mac, const std::string& pin) {
  switched_on_records().with([&](std::map<std::string, BleDeviceInfo>& records) {
    if (const auto it = records.find(mac); it != records.end()) {
      it->second.pin = pin;
    }
  });
}

// " hält '<tag>' den Lock seit <s>s" while an operation holds the loop, for the line after an
// error; none while the loop is free.
std::optional<std::string> holder_line(const BleLoop& loop, std::string_view verb) {
  // Tag and start time come from two separate calls, and the operation may end between them; so
  // both are tested before the line is built.
  const std::string tag = loop.current_holder_tag();
  const std::optional<double> since = loop.current_holder_since();
  if (tag.empty() || !since) {
    return std::nullopt;
  }
  return "bei exception " + std::string(verb) + " '" + tag + "' den Lock seit " +
         fixed_decimals(platform().clock.monotonic() - *since, 1) + "s";
}

std::string optional_text(const std::optional<int>& value) { return value ? std::to_string(*value) : "None"; }

// "[(address, name, rssi), ...]", with the distance when `with_distance`; a name from the air
// cannot break the line.
std::string devices_text(const std::vector<BleDeviceInfo>& devices, bool with_distance) {
  std::string out = "[";
  for (const BleDeviceInfo& d : devices) {
    // The opening bracket alone has length 1, so the separator appears only from the second device
    // on.
    if (out.size() > 1) {
      out += ", ";
    }
    out += "(" + d.address + ", " + _name_for_log(d.name, ' ') + ", " + optional_text(d.rssi);
    if (with_distance) {
      out += ", " + (d.distance_m ? fixed_decimals(*d.distance_m, 1) : std::string("None"));
    }
    out += ")";
  }
  return out + "]";
}

}  // namespace

// Gives every device the scan reports, not just plugs. No loop, a stop, a time-out and an
// exception all give an empty list, so a caller cannot tell a failed scan from a silent
// surrounding.
std::vector<BleDeviceInfo> ble_devicescan_client(double timeout_s, std::optional<std::vector<std::string>> mac_filter,
                                                 bool early_stop) {
  const std::string p = "[ble_devicescan_client]: ";
  // The shared pointer keeps the loop object alive for the whole call, even when `ble_loop` is
  // cleared meanwhile.
  const std::shared_ptr<BleLoop> loop = ble_loop.get();
  if (!loop || stop_requested()) {
    return {};
  }
  try {
    // The job may take two seconds longer than the scan itself: a 10 s scan gets a 12 s limit.
    // With equal limits, a scan that used its full time could be cut off just before it delivers
    // its list.
    return loop->run_ble(
        [timeout_s, mac_filter = std::move(mac_filter), early_stop](BleContext& ctx) {
          return _scan_async(ctx, timeout_s, false, mac_filter, early_stop);
        },
        timeout_s + 2.0, "devicescan");
  } catch (...) {
    const RadioFailure end = current_radio_failure();
    if (end == RadioFailure::cancelled) {
      attach_verboselog(p + "CANCELLED (stop/shutdown)");
    } else if (end == RadioFailure::timed_out) {
      // A time-out during the stop is expected and logged as such; only one without a stop is
      // called unexpected.
      attach_verboselog(p + (stop_requested() ? std::string("STOP aktiv (Timeout)")
                                              : "Timeout (unerwartet) nach " + float_text(timeout_s) + "s"));
    } else {
      attach_verboselog(p + (stop_requested() ? std::string("STOP aktiv (Exception)")
                                              : "exception " + current_failure_text()));
    }
  }
  return {};
}

std::vector<BleDeviceInfo> filter_sem6000_devices(const std::vector<BleDeviceInfo>& devices) {
  std::vector<BleDeviceInfo> plugs;
  for (const BleDeviceInfo& d : devices) {
    // Either sign is enough: the name fragment in any letter case, or the address prefix. A plug
    // heard without a name is therefore still found by its address.
    if (to_lower(d.name).find("voltcraft") != std::string::npos || to_upper(trim(d.address)).starts_with("B3:00:00:00:")) {
      plugs.push_back(d);
    }
  }
  return plugs;
}

std::vector<BleDeviceInfo> ble_devicescan(double timeout_s, std::optional<std::vector<std::string>> mac_filter) {
  const std::string p = "[ble_devicescan]: ";
  try {
    // Only a call with an address list asks for an early stop; a search for unknown plugs passes
    // false.
    const bool early_stop = mac_filter.has_value();
    const std::vector<BleDeviceInfo> found = ble_devicescan_client(timeout_s, std::move(mac_filter), early_stop);
    attach_verboselog(p + "alle gefundenen BLE Devices " + devices_text(found, false));
    std::vector<BleDeviceInfo> plugs;
    for (const BleDeviceInfo& d : filter_sem6000_devices(found)) {
      // The new record takes over address, name and signal strength only. PIN and comment keep
      // their defaults, and the distance stays none without a signal value, so callers must merge
      // in what the device file knows.
      BleDeviceInfo plug;
      plug.address = d.address;
      plug.name = d.name;
      plug.rssi = d.rssi;
      if (d.rssi) {
        plug.distance_m = estimate_distance_from_rssi(*d.rssi);
      }
      plugs.push_back(std::move(plug));
    }
    attach_verboselog(p + "gefundene SEM6000 Devices " + devices_text(plugs, true));
    return plugs;
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
    return {};
  }
}

// Each 10·n dB below `tx_power` multiplies the distance by ten, and a signal equal to `tx_power`
// means 1 m. With `tx_power` -59, n 2 and a signal of -79 the exponent is 20 / 20 = 1, which gives
// 10.0 m.
std::optional<double> estimate_distance_from_rssi(std::optional<double> rssi, double tx_power, double n) {
  if (!rssi) {
    return std::nullopt;
  }
  const double metres = std::pow(10.0, (tx_power - *rssi) / (10.0 * n));
  // An n of 0 with a signal weaker than `tx_power` divides to infinity, and a very small n can
  // overflow the power; both end as no estimate instead of a number that would reach the device
  // file.
  if (!std::isfinite(metres)) {
    return std::nullopt;
  }
  return p_round(metres, 1);
}

std::map<std::string, int> ble_scan_rssi_for_macs(const std::vector<std::string>& macs, double timeout_s) {
  if (!ble_loop.get() || stop_requested()) {
    return {};
  }
  // The set merges spellings of one address: "b3:01" and " B3:01 " become a single entry. Blank
  // entries are dropped.
  std::set<std::string> wanted;
  for (const std::string& mac : macs) {
    if (std::string normal = to_upper(trim(mac)); !normal.empty()) {
      wanted.insert(std::move(normal));
    }
  }
  // With no usable address left, the radio is not occupied at all.
  if (wanted.empty()) {
    return {};
  }
  std::map<std::string, int> rssi;
  for (const BleDeviceInfo& d :
       ble_devicescan_client(timeout_s, std::vector<std::string>(wanted.begin(), wanted.end()), true)) {
    const std::string mac = to_upper(trim(d.address));
    // The result is checked against the wanted set again, and devices without a signal value are
    // skipped. A missing key therefore means that no value was obtained; if an address comes
    // twice, the later value stays.
    if (d.rssi && wanted.contains(mac)) {
      rssi[mac] = *d.rssi;
    }
  }
  return rssi;
}

// " EIN " becomes "on" and "0" becomes "off". A missing value is treated as an empty text and,
// like any unknown word, gives none, so a misspelt order never switches a plug.
std::optional<std::string> _normalize_ble_switch_action(std::optional<std::string_view> value) {
  const std::string action = to_lower(trim(value.value_or("")));
  if (action == "on" || action == "1" || action == "true" || action == "ein") {
    return "on";
  }
  if (action == "off" || action == "0" || action == "false" || action == "aus") {
    return "off";
  }
  return std::nullopt;
}

// Makes up to `max_attempts` tries, each one a complete switch-and-verify job in the loop. Success
// and cancellation end the call at once without a mail, a refused PIN ends it at once with one,
// and other failures are retried and mailed once after the last try.
Sem6000Switch set_ble_onoff_sem6000(const BleDeviceInfo* plug, std::optional<std::string_view> action,
                                    int max_attempts, bool gated) {
  const std::string p = "[set_ble_onoff_sem6000]: ";
  if (plug == nullptr) {
    return {false, BLE_COMM_ERROR};
  }
  if (stop_requested()) {
    return {false, BLE_CANCELLED};
  }
  const std::shared_ptr<BleLoop> loop = ble_loop.get();
  if (!loop) {
    return {false, BLE_COMM_ERROR};
  }
  const std::string pin = pin_of(*plug);
  const std::string mac = mac_of(*plug);
  if (mac.empty()) {
    attach_verboselog(p + "leere oder fehlende MAC-Adresse");
    if (ble_normal_work_allowed()) {
      ble_device_error_mail("normal", "Adapter schalten (ungültige MAC)", plug);
    }
    return {false, BLE_COMM_ERROR};
  }
  const std::optional<std::string> action_l = _normalize_ble_switch_action(action);
  if (!action_l) {
    attach_verboselog(p + "ungueltige Aktion '" + std::string(action.value_or("")) + "' fuer " + mac +
                      "; Schaltvorgang abgebrochen");
    return {false, BLE_COMM_ERROR};
  }
  const bool on = *action_l == "on";
  const std::string mail_action = on ? "Adapter einschalten" : "Adapter ausschalten";
  // Zero or a negative number still gives one try.
  const int attempts = std::max(1, max_attempts);
  const auto mail_failure = [&] {
    if (ble_normal_work_allowed()) {
      ble_device_error_mail("normal", mail_action, plug);
    }
  };
  // For an ungated call this is always false: it keeps switching while normal work is closed, and
  // only `ble_stop_event` ends it early. A switch-off made during the shutdown depends on that.
  const auto closed = [gated] { return gated && !ble_normal_work_allowed(); };
  int last_code = BLE_COMM_ERROR;
  for (int i = 1; i <= attempts; ++i) {
    if (stop_requested() || closed()) {
      return {false, BLE_CANCELLED};
    }
    attach_verboselog(p + "schalte " + *action_l + " fuer " + mac + " (Versuch " + std::to_string(i) + "/" +
                      std::to_string(attempts) + ")");
    // Noted before the order goes out, because a try that times out or loses its answer may still
    // have switched the plug on. The entry stays after a failed switch-on, so a later switch-off
    // covers this plug too.
    if (on) {
      note_switched_on(*plug, mac);
    }
    int code = BLE_COMM_ERROR;
    try {
      // The job captures its values by copy and so does not depend on the caller's record or on
      // this function's locals.
      const Sem6000Switch result = loop->run_ble(
          [mac, pin, on, closed](BleContext& ctx) {
            // Queued behind the stop's switch-off, it must not switch the plug back on after it.
            if (closed()) {
              return Sem6000Switch{false, BLE_CANCELLED};
            }
            return _set_onoff_verified_async(ctx, mac, pin, on);
          },
          ble_switch_attempt_limit_s, "on_off_verified " + mac);
      if (result.ok && result.code == BLE_OK) {
        // Only a verified switch-off removes the entry. After a failed one the plug may still be
        // on and has to stay in the map.
        if (!on) {
          note_switched_off(mac);
        }
        return {true, BLE_OK};
      }
      // A result that is not ok but carries BLE_OK is turned into a communication error, so a
      // failure can never return the success code.
      code = result.code == BLE_OK ? BLE_COMM_ERROR : result.code;
    } catch (...) {
      const RadioFailure end = current_radio_failure();
      // Tested before the stop so that a cancelled job always reaches the common CANCELLED line
      // below. A time-out or exception without a stop leaves `code` at BLE_COMM_ERROR and is
      // retried.
      if (end == RadioFailure::cancelled) {
        code = BLE_CANCELLED;
      } else if (stop_requested()) {
        if (end == RadioFailure::timed_out) {
          attach_verboselog(p + "STOP aktiv (Timeout) fuer " + mac);
        }
        return {false, BLE_CANCELLED};
      } else if (end == RadioFailure::timed_out) {
        attach_verboselog(p + "Timeout beim Schalten " + *action_l + " fuer " + mac);
      } else {
        attach_verboselog(p + "Exception im on_off-Call " + current_failure_text());
      }
    }
    if (code == BLE_CANCELLED) {
      attach_verboselog(p + "CANCELLED beim Schalten " + *action_l + " fuer " + mac + " (stop/shutdown)");
      return {false, BLE_CANCELLED};
    }
    // Further tries would send the same PIN again, so they are skipped.
    if (code == BLE_AUTH_FAILED) {
      attach_verboselog(p + "schalte " + *action_l + " fuer " + mac + " -> Authentifizierung fehlgeschlagen, PIN falsch");
      mail_failure();
      return {false, BLE_AUTH_FAILED};
    }
    last_code = code;
    // The first wait is exactly `ble_switch_first_retry_wait_s`, and each later one is a second
    // longer: after the third try it is the constant plus 2 s. There is no wait after the last
    // try, and a stop during the wait ends the call as cancelled.
    if (i < attempts && supervised_wait(ble_stop_event, ble_switch_first_retry_wait_s - 1.0 + i)) {
      return {false, BLE_CANCELLED};
    }
  }
  // Reached only when all tries ended in a failure worth repeating; the code returned is that of
  // the last one.
  mail_failure();
  return {false, last_code};
}

Sem6000Switch ble_device_on(const BleDeviceInfo* plug, int max_attempts, bool gated) {
  return set_ble_onoff_sem6000(plug, "on", max_attempts, gated);
}

Sem6000Switch ble_device_off(const BleDeviceInfo* plug, int max_attempts, bool gated) {
  return set_ble_onoff_sem6000(plug, "off", max_attempts, gated);
}

// The plugs come in address order. A record is the copy from the last switch-on order, with the
// PIN brought up to date by later changes.
std::vector<BleDeviceInfo> plugs_switched_on() {
  std::vector<BleDeviceInfo> plugs;
  for (const auto& [mac, plug] : switched_on_records().get()) {
    plugs.push_back(plug);
  }
  return plugs;
}

// Only empties the map and sends nothing to the plugs; afterwards none of them counts as switched
// on until the next switch-on order.
void plugs_switched_on_forget() { switched_on_records().set({}); }

// Tells what was ordered, not what the plug reports: true from the first switch-on try until a
// verified switch-off, even if the switch-on failed.
bool plug_switched_on(std::string_view address) {
  const std::string mac = to_upper(trim(address));
  return switched_on_records().with([&](const std::map<std::string, BleDeviceInfo>& records) {
    return records.contains(mac);
  });
}

// A default-constructed status stands for every failure, whether it came before the radio was used
// or during the job. The reason is found only in the log, and there only for failures inside the
// job.
Sem6000Status ble_device_status(const BleDeviceInfo* plug, double timeout_s) {
  const std::string p = "[ble_device_status]: ";
  const Sem6000Status failed{};
  const std::shared_ptr<BleLoop> loop = ble_loop.get();
  if (plug == nullptr || !loop || stop_requested()) {
    return failed;
  }
  const std::string mac = mac_of(*plug);
  if (mac.empty()) {
    return failed;
  }
  const std::string pin = pin_of(*plug);
  try {
    return loop->run_ble([mac, pin](BleContext& ctx) { return _ble_device_status_async(ctx, mac, pin); }, timeout_s,
                         "status_on_off_error " + mac);
  } catch (...) {
    const RadioFailure end = current_radio_failure();
    if (end == RadioFailure::cancelled) {
      attach_verboselog(p + "CANCELLED für " + mac + " (stop/shutdown)");
    } else if (end == RadioFailure::timed_out) {
      attach_verboselog(p + (stop_requested() ? "STOP aktiv (Timeout) für " : "Timeout für ") + mac);
    } else if (stop_requested()) {
      attach_verboselog(p + "STOP aktiv (Exception) für " + mac);
    } else {
      attach_verboselog(p + "exception " + current_failure_text());
      // Names the operation that occupies the loop at this moment, which helps to see whether the
      // failed read was held up by another job.
      if (const std::optional<std::string> holder = holder_line(*loop, "hält")) {
        attach_verboselog(p + *holder);
      }
    }
  }
  return failed;
}

// True only for BLE_OK. Every other code and every exception reads as false, so `detect_sem6000`
// learns that a plug did not pass but not why. One call makes one try of at most 12 s; repeating
// is up to the caller.
bool check_sem6000(const BleDeviceInfo* plug) {
  const std::string p = "[check_sem6000]: ";
  const std::shared_ptr<BleLoop> loop = ble_loop.get();
  if (!loop || plug == nullptr || stop_requested()) {
    return false;
  }
  const std::string pin = pin_of(*plug);
  const std::string mac = mac_of(*plug);
  if (mac.empty()) {
    attach_verboselog(p + "leere oder ungültige MAC-Adresse im Device-Objekt");
    return false;
  }
  try {
    return loop->run_ble([mac, pin](BleContext& ctx) { return _check_sem6000_async(ctx, mac, pin); }, 12.0,
                         "check " + mac) == BLE_OK;
  } catch (...) {
    const RadioFailure end = current_radio_failure();
    if (end == RadioFailure::cancelled) {
      attach_verboselog(p + "CANCELLED (stop)");
    } else if (end == RadioFailure::timed_out) {
      attach_verboselog(p + (stop_requested() ? "STOP aktiv (Timeout)" : "Timeout"));
    } else {
      attach_verboselog(p + (stop_requested() ? std::string("STOP aktiv (Exception)")
                                              : "exception " + current_failure_text()));
    }
  }
  return false;
}

// Returns watts, success and code together. A caller that will repeat a failed reading passes
// `count_failure` false, so that one measurement with several tries raises the error count only
// once.
Sem6000Energy ble_energymeter(const BleDeviceInfo* plug, bool count_failure) {
  const std::string p = "[ble_energymeter]: ";
  const std::shared_ptr<BleLoop> loop = ble_loop.get();
  if (!loop || plug == nullptr) {
    return {0, false, BLE_COMM_ERROR};
  }
  if (stop_requested()) {
    return {0, false, BLE_CANCELLED};
  }
  std::string mac;
  std::string pin;
  try {
    mac = mac_of(*plug);
    pin = pin_of(*plug);
    if (mac.empty()) {
      // Thrown so that an empty address takes the same path as any other failure while the record
      // is read.
      throw Error("leere MAC-Adresse in BleDeviceInfo");
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog(p + "parse exception " + current_failure_text());
    return {0, false, BLE_COMM_ERROR};
  }
  const std::string& id = mac;
  attach_verboselog(p + "starte Abfrage Leistungsmessung " + id);
  Sem6000Energy energy;
  try {
    energy = loop->run_ble([mac, pin](BleContext& ctx) { return _energymeter_async(ctx, mac, pin, true); }, 20.0,
                           "energymeter " + mac);
  } catch (...) {
    const RadioFailure end = current_radio_failure();
    if (end == RadioFailure::cancelled) {
      attach_verboselog(p + "CANCELLED Leistungsmessung " + id);
      return {0, false, BLE_CANCELLED};
    }
    if (end == RadioFailure::timed_out) {
      attach_verboselog(p + (stop_requested() ? "STOP aktiv (Timeout) " : "Timeout Leistungsmessung ") + id);
    } else if (stop_requested()) {
      attach_verboselog(p + "STOP aktiv (Exception) " + id);
    } else {
      attach_verboselog(p + "exception " + current_failure_text());
      if (const std::optional<std::string> holder = holder_line(*loop, "haelt")) {
        attach_verboselog(p + *holder);
      }
    }
    // A reading that ends in an exception leaves here with the error count unchanged; only
    // failures reported by the job itself are counted below. The stop is asked again because it
    // may have been set while the exception was handled.
    return {0, false, stop_requested() ? BLE_CANCELLED : BLE_COMM_ERROR};
  }
  // The value and its success flag are kept, but the code says cancelled. Leaving here also keeps
  // a reading disturbed by the stop from changing the count or starting a recovery.
  if (stop_requested()) {
    return {energy.watt, energy.ok, BLE_CANCELLED};
  }
  if (energy.ok) {
    ble_energymeter_error_count = 0;
    attach_verboselog(p + "Abfrage Leistungsmessung " + id + " - erfolgreich");
    return {energy.watt, true, energy.code};
  }
  if (!count_failure) {
    attach_verboselog(p + "Abfrage Leistungsmessung " + id + " - FEHLER (code=" + std::to_string(energy.code) +
                      "), Wiederholung, Fehlerzähler: " + std::to_string(ble_energymeter_error_count.load()));
    return {energy.watt, false, energy.code};
  }
  // Logging, recovery and the mail threshold all use this one returned value. Reading the atomic
  // again could give another number if a second thread counted or cleared it in between.
  const int count = ble_recover_count_up(ble_energymeter_error_count);
  attach_verboselog(p + "Abfrage Leistungsmessung " + id + " - FEHLER (code=" + std::to_string(energy.code) +
                    "), Fehlerzähler: " + std::to_string(count));
  // The table is keyed by the error count, with entries for the 4th and the 6th failure. The mail
  // below starts with the 7th, after both entries have had their turn.
  const BleRecoverOutcome outcome =
      _ble_maybe_recover(count, plug, id, "Leistungsmessung", "BLE ", dateiname_reboot_alive(),
                         "Reboot nach Leistungsmessung, Bluetooth liefert keine Ergebnisse", "Leistungsmessung",
                         {{4, {1, false}}, {6, {2, false}}});
  // Once a reboot is under way, no mail is queued for this failure.
  if (outcome.rebooted) {
    return {energy.watt, false, energy.code};
  }
  if (count > 6) {
    ble_device_error_mail("normal", "Leistungsmessung Adapter", plug);
  }
  return {energy.watt, false, energy.code};
}

// Needs no PIN: the job receives only the address, so it also works for a plug whose PIN is
// unknown. The record is not changed; a caller that wants the factory PIN in it, like
// `reset_to_factory_pin`, must set it after BLE_OK.
int ble_device_force_reset_pin(const BleDeviceInfo* plug) {
  const std::string p = "[ble_device_force_reset_pin]: ";
  try {
    const std::shared_ptr<BleLoop> loop = ble_loop.get();
    if (!loop || plug == nullptr) {
      return BLE_COMM_ERROR;
    }
    if (stop_requested()) {
      return BLE_CANCELLED;
    }
    const std::string mac = mac_of(*plug);
    if (mac.empty()) {
      attach_verboselog(p + "keine MAC im Device-Objekt");
      return BLE_COMM_ERROR;
    }
    writefile_php_check("setze PIN für " + html_escape(mac));
    // Gives the page two seconds to show the text. A stop ends the wait early, and the plug has
    // not been touched by then.
    if (supervised_wait(ble_stop_event, 2.0)) {
      return BLE_CANCELLED;
    }
    int code = BLE_COMM_ERROR;
    // The inner block sorts the radio failures; the outer one catches what can fail around them,
    // such as writing the progress file.
    try {
      code = loop->run_ble([mac](BleContext& ctx) { return _reset_pin_async(ctx, mac); }, 15.0,
                           "force_reset_pin " + mac);
    } catch (...) {
      // Unlike the other calls, only a time-out counts as cancelled during the stop.
      const RadioFailure end = current_radio_failure();
      if (end == RadioFailure::cancelled) {
        attach_verboselog(p + "CANCELLED fuer " + mac);
        return BLE_CANCELLED;
      }
      if (end == RadioFailure::timed_out) {
        attach_verboselog(p + (stop_requested() ? "STOP aktiv (Timeout) fuer " : "Timeout fuer ") + mac);
        return stop_requested() ? BLE_CANCELLED : BLE_COMM_ERROR;
      }
      attach_verboselog(p + "exception " + current_failure_text());
      return BLE_COMM_ERROR;
    }
    if (code != BLE_OK) {
      attach_verboselog(p + "status=" + std::to_string(code) + " fuer " + mac + " (PIN reset ggf. nicht erfolgt)");
    }
    return code;
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog(p + "outer exception " + current_failure_text());
    return BLE_COMM_ERROR;
  }
}

// Tries the change from the PIN in the record first, then resets the plug and tries once more from
// the factory PIN. The record takes the new PIN only after a status read has confirmed it; on
// every failure it keeps the old one.
int ble_device_change_pin(BleDeviceInfo* plug, std::string_view neue_pin) {
  const std::string p = "[ble_device_change_pin]: ";
  std::string mac;
  std::string current_pin;
  std::string new_pin;
  try {
    if (plug == nullptr) {
      throw Error("kein Device-Objekt");
    }
    mac = mac_of(*plug);
    if (mac.empty()) {
      throw Error("leere MAC-Adresse in BleDeviceInfo");
    }
    current_pin = pin_of(*plug);
    new_pin = _normalize_pin(neue_pin);
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog(p + "parse exception " + current_exception_text());
    return BLE_COMM_ERROR;
  }
  Clock& clock = platform().clock;
  try {
    writefile_php_check("setze PIN für " + html_escape(mac));
    clock.sleep(2.0);
    // The exchange runs here, outside the loop: a central of this thread's own, and a token that
    // only the stop ends. Its set-up phases take the radio phase lock like the loop's.
    BleCentralSlot centrals;
    CancelToken token([] { return ble_stop_event.is_set(); });
    const std::string tag = "change_pin " + mac;
    BleContext ctx{token, tag, &centrals};
    // `drain` runs after each exchange and before its code is looked at, so this thread's central
    // is dealt with before the status read or the reset goes through the loop.
    const auto change_from = [&](const std::string& from) {
      const int code = _change_pin_try_async(ctx, mac, from, new_pin);
      centrals.drain();
      return code;
    };
    // Only a status read under the new PIN shows that the plug took it.
    const auto verified = [&] {
      // The check needs a record with the new PIN while the caller's still holds the old one.
      // Working on a copy leaves the caller's record untouched if the check fails.
      BleDeviceInfo copy;
      copy.address = plug->address;
      copy.name = plug->name;
      copy.rssi = plug->rssi;
      copy.distance_m = plug->distance_m;
      copy.comment = plug->comment;
      copy.pin = new_pin;
      return !ble_device_status(&copy, 30.0).error;
    };
    // Both places that hold the PIN are updated together: the caller's record and the switched-on
    // map. If the map were left out, a later switch-off from it would use the old PIN.
    const auto take = [&] {
      plug->pin = new_pin;
      note_new_pin(mac, new_pin);
      writefile_php_check("OK");
      clock.sleep(2.0);
      return BLE_OK;
    };
    // The status read happens only after an exchange that reported BLE_OK. A refused exchange and
    // a failed check both lead on to the reset.
    if (change_from(current_pin) == BLE_OK && verified()) {
      return take();
    }
    // The returned code is not used, since the change from the factory PIN that follows shows
    // whether the plug accepts that PIN.
    ble_device_force_reset_pin(plug);
    const int second = change_from(_normalize_pin(SEM6000_FACTORY_PIN()));
    if (second != BLE_OK) {
      return second;
    }
    // The exchange itself succeeded here, so a failed check has no code of its own and is reported
    // as a communication error.
    return verified() ? take() : BLE_COMM_ERROR;
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog(p + "exception " + current_exception_text());
    return BLE_COMM_ERROR;
  }
}

}  // namespace damvex
