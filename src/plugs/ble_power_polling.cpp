/*
 * Supervises two groups of Bluetooth plugs, "Standard" and "TP", from one thread that runs pass
 * after pass. A pass polls the watts of the groups that should be on and, at a much longer
 * interval, compares the plugs' switch states with what their group should be and corrects them.
 * Poll results go into atomics and into a sample history per group, which other code can search or
 * wait on. A separate Standard switch state tells whether that power may be judged, which takes a
 * confirmed switch-on and then a valid sample. Failed status checks raise a counter per group,
 * which is handed to the recovery. The normal-work gate and the stop event end the work between
 * radio calls.
 */
#include "plugs/ble_power_polling.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <source_location>

#include <fmt/format.h>

#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_call.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/ble_recovery.hpp"
#include "plugs/plug_hooks.hpp"
#include "plugs/plug_operations.hpp"
#include "plugs/plug_switching.hpp"
#include "plugs/sem6000_protocol.hpp"

namespace damvex {

std::atomic<bool> ble_leistung_status_thread_running{false};
std::atomic<double> ble_leistung_status_thread_started_monotonic{-1.0};
std::atomic<int> messung_leistungsaufnahme_ble{-1};
std::atomic<int> messung_leistungsaufnahme_tp_ble{-1};
std::atomic<bool> ble_communication_status{false};
std::atomic<bool> ble_tp_communication_status{false};

namespace {

// At one poll per 15 s, 128 samples reach back at least 1920 s, far beyond the default search
// window of 180 s.
constexpr std::size_t history_length = 128;
constexpr double progress_interval_s = 3.0;

// A poll without any answer is stored too, with -1 watts. It takes a place in the history, but the
// search steps over it.
struct PowerSample {
  double t_mon = 0.0;
  int watt = -1;
};

struct Histories {
  std::deque<PowerSample> std_samples;
  std::deque<PowerSample> tp_samples;
};

// The two locks are never held together: a sample is added under the history lock, and the
// Standard sample time is set under the switch lock afterwards.
std::mutex& history_lock() {
  // Allocated once and never freed, so a thread that still runs while static objects are destroyed
  // at exit finds the lock intact. The other function-local objects here are kept the same way.
  static auto* lock = new std::mutex();
  return *lock;
}
Histories& histories() {
  static auto* h = new Histories();
  return *h;
}
std::mutex& standard_ble_switch_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}
StandardBleSwitchSnapshot& switch_state() {
  static auto* state = new StandardBleSwitchSnapshot();
  return *state;
}

// Caller holds the history lock; none for an unknown source.
std::deque<PowerSample>* ring(std::string_view source) {
  // The returned pointer leads into the shared histories, so it may be used only as long as the
  // caller keeps the history lock.
  if (source == "std") {
    return &histories().std_samples;
  }
  if (source == "tp") {
    return &histories().tp_samples;
  }
  return nullptr;
}

// A whole wait reads without decimals, as the callers pass it.
std::string wait_seconds_text(double seconds) {
  // 15.0 becomes "15", while 2.5 goes through float_text and keeps its decimals.
  return seconds == std::floor(seconds) ? fmt::format("{}", static_cast<long>(seconds)) : float_text(seconds);
}

}  // namespace

// Discards old evidence in three places: the history, the last total and the switch state. The
// history lock is released inside the clear call before the switch lock is taken, which keeps the
// two from being nested.
void standard_ble_mark_on_requested() {
  ble_power_hist_clear("std");
  messung_leistungsaufnahme_ble = -1;
  {
    std::lock_guard lock(standard_ble_switch_lock());
    // Replacing the whole snapshot drops both times along with the state, so the power stays
    // uncheckable until a new confirmation and a sample that follows it.
    switch_state() = StandardBleSwitchSnapshot{"pending", std::nullopt, std::nullopt};
  }
  attach_verboselog("[Standard BLE Schaltung]: Einschalten angefordert; alte Standard-Messwerte verworfen");
}

// Only a successful "on" leaves a confirmation time. A failed order of either kind, and a
// successful "off", clear it, so the Standard power cannot be judged afterwards. The time of the
// last sample is left alone here.
void standard_ble_mark_switch_result(std::string_view action, bool success) {
  const std::optional<std::string> normalized = _normalize_ble_switch_action(action);
  if (!normalized) {
    return;
  }
  {
    std::lock_guard lock(standard_ble_switch_lock());
    StandardBleSwitchSnapshot& s = switch_state();
    if (*normalized == "on") {
      s.state = success ? "confirmed" : "failed";
      s.on_confirmed_monotonic = success ? std::optional<double>(platform().clock.monotonic()) : std::nullopt;
    } else {
      s.state = success ? "off" : "failed";
      s.on_confirmed_monotonic.reset();
    }
  }
  attach_verboselog("[Standard BLE Schaltung]: Aktion=" + *normalized +
                    ", Ergebnis=" + (success ? "bestaetigt" : "fehlgeschlagen"));
}

StandardBleSwitchSnapshot standard_ble_switch_snapshot() {
  std::lock_guard lock(standard_ble_switch_lock());
  return switch_state();
}

// Works on one copy, so the state and both times belong to the same moment. With a confirmation at
// 100.0, a last sample at 99.5 gives false and one at 100.0 gives true.
bool standard_ble_power_is_checkable() {
  const StandardBleSwitchSnapshot s = standard_ble_switch_snapshot();
  return s.state == "confirmed" && s.on_confirmed_monotonic && s.last_sample_monotonic &&
         *s.last_sample_monotonic >= *s.on_confirmed_monotonic;
}

void ble_power_hist_clear(std::string_view source) {
  std::lock_guard lock(history_lock());
  if (std::deque<PowerSample>* samples = ring(source)) {
    samples->clear();
  }
}

void ble_power_hist_add(std::string_view source, int watt) {
  // One reading serves both the stored sample and the last sample time below, so the two agree
  // exactly.
  const double now = platform().clock.monotonic();
  {
    std::lock_guard lock(history_lock());
    std::deque<PowerSample>* samples = ring(source);
    if (samples == nullptr) {
      return;
    }
    samples->push_back({now, watt});
    // Drops from the front, where the oldest samples lie, because new ones are appended at the
    // back.
    while (samples->size() > history_length) {
      samples->pop_front();
    }
  }
  // The block above has ended, so the history lock is free before the switch lock is taken. A -1
  // stays in the history but does not move the last sample time, since a poll without an answer
  // proves nothing about the plug.
  if (source == "std" && watt >= 0) {
    std::lock_guard lock(standard_ble_switch_lock());
    switch_state().last_sample_monotonic = now;
  }
}

// Searches from the newest sample backwards. With now at 1000 and a limit of 180 s, a -1 from 990
// is passed over and 40 W from 975 is returned as 40 with an age of 25 s. A reading of 0 W is
// valid, and an unknown source gives -1 without an age.
RecentPowerResult ble_power_recent_valid_with_age(std::string_view source, double max_age_s,
                                                  std::optional<double> not_before_monotonic) {
  const double now = platform().clock.monotonic();
  std::lock_guard lock(history_lock());
  const std::deque<PowerSample>* samples = ring(source);
  if (samples == nullptr) {
    return {};
  }
  for (auto it = samples->rbegin(); it != samples->rend(); ++it) {
    const double age = now - it->t_mon;
    // Ends the search instead of skipping the sample, because samples further back were added
    // earlier and would fail the same limits.
    if (age > max_age_s || (not_before_monotonic && it->t_mon < *not_before_monotonic)) {
      break;
    }
    if (it->watt != -1) {
      return {it->watt, age};
    }
  }
  return {};
}

// Looks at the history before it sleeps, so a sample that is already there returns without delay,
// and a wait of 0 still gets a look. An unknown source finds nothing and waits the full time.
RecentPowerResult wait_recent_valid_with_age(std::string_view source, double wait_s, double window_s, double sleep_s,
                                             std::optional<double> not_before_monotonic) {
  const bool tp = source == "tp";
  const std::string progress = fmt::format("Warte {}s auf BLE Messwert fuer {}", wait_seconds_text(wait_s),
                                           tp ? "Taupunktzusatzschaltung" : "Standard Luftentfeuchter");
  const char* name = tp ? "Taupunkt" : "Standard";
  Clock& clock = platform().clock;
  const double start = clock.monotonic();
  const double deadline = start + wait_s;
  double next_progress = start + progress_interval_s;
  while (true) {
    const RecentPowerResult found = ble_power_recent_valid_with_age(source, window_s, not_before_monotonic);
    if (found.watt != -1) {
      attach_verboselog(fmt::format("Messwert {}W mit Alter {}s für Quelle '{}' gefunden", found.watt,
                                    float_text(p_round(found.age_s.value_or(0.0), 3)), name));
      return found;
    }
    const double now = clock.monotonic();
    if (now >= deadline) {
      break;
    }
    if (now >= next_progress) {
      attach_verboselog(fmt::format("{} (Wartezeit {}s)", progress, static_cast<long>(now - start)));
      // Counts from the start and not from the last line, so a late wake-up causes no burst of
      // lines. At 7.2 s, floor(7.2 / 3) + 1 is 3, and the next line is due at 9 s.
      next_progress = start + progress_interval_s * (std::floor((now - start) / progress_interval_s) + 1);
    }
    // The last sleep is cut to the time left. With 0.4 s to go and a step of 1 s it sleeps 0.4 s,
    // so the deadline is not overrun by a whole step.
    clock.sleep(std::min(sleep_s, deadline - now));
  }
  attach_verboselog(fmt::format("Messwert -1W mit Alter 0.0s für Quelle '{}' übergeben", name));
  // Reads the history once more, so a sample added since the loop's last look is still returned.
  return ble_power_recent_valid_with_age(source, window_s, not_before_monotonic);
}

namespace {

constexpr std::string_view thread_key = "ble_leistung_status_thread";
constexpr double poll_interval_s = 15.0;
constexpr double status_check_interval_s = 900.0;
constexpr double step_pause_s = 2.0;
constexpr double error_pause_s = 5.0;
constexpr int max_pass_errors = 20;
constexpr int poll_attempts = 3;
// Skips use up attempts as well. Three in a row wait 1 s, then 2 s, and the third gives the plug
// up for this poll.
constexpr int poll_max_skips = 3;
constexpr double skip_backoff_max_s = 5.0;
// Multiplied by the attempt number: 6 s after the first unanswered read, 12 s after the second,
// and no wait after the third, which is the last.
constexpr double retry_wait_step_s = 6.0;
constexpr double lost_after_s = 300.0;
constexpr double polling_radio_wait_s = 8.0;
constexpr double polling_radio_report_interval_s = 600.0;

// The default argument is evaluated at the call, so the log receives the location of the caller
// and not of this helper.
void thread_log(std::string_view text, std::source_location where = std::source_location::current()) {
  attach_verboselog("[ble_leistung_status_thread]: " + std::string(text), where);
}

void report_radio() { radio.report("[RadioLock]", polling_radio_report_interval_s); }

bool running() { return ausfuehrung_hauptprogramm.load(); }

// A plug's connection as the boot log last told it, per group and address.
struct ConnectionRecord {
  bool up = false;
  // Time of the first failed poll since the last answer. It is set while `up` is still true,
  // because the loss is told only after `lost_after_s`.
  std::optional<double> lost_since;
};
// Only the supervision thread (or a test in its place) touches these.
std::map<std::string, ConnectionRecord>& connection_records() {
  static auto* records = new std::map<std::string, ConnectionRecord>();
  return *records;
}
// Atomics only so that a test may read them while the thread runs.
std::atomic<int> standard_status_errors{0};
std::atomic<int> tp_status_errors{0};

// Shared by the power reads, the status reads and the corrections, so they all run with the same
// radio wait and watch the same stop event.
BleCallOptions radio_options() {
  return BleCallOptions{.timeout_s = polling_radio_wait_s, .stop_event = &ble_stop_event};
}

}  // namespace

int ble_status_error_count_standard() { return standard_status_errors.load(); }
int ble_status_error_count_tp() { return tp_status_errors.load(); }

// Reads the plugs one after another, each with its own attempts, and passes the group's total on
// through `result`. One plug's failure, skip or exception does not keep the next from being read;
// a stop does.
void _poll_devices_generic(const std::vector<BleDeviceInfo>& plugs, std::string_view label,
                           std::string_view log_prefix, std::string_view bootlog_label, bool last_status,
                           PollResultFunction result) {
  if (!ble_normal_work_allowed()) {
    return;
  }
  const std::string lp(log_prefix);
  attach_verboselog(lp + ": beginne Abfrage");
  long sum = 0;
  bool any_success = false;
  int lock_skips = 0;
  int errors = 0;
  Clock& clock = platform().clock;
  for (const BleDeviceInfo& plug : plugs) {
    if (ble_stop_event.is_set()) {
      break;
    }
    heartbeat_kick_current_thread();
    const std::string device = "BLE " + std::string(label) + "Device " + plug.address + ": ";
    // `last_status` counts only when a plug is seen for the first time; later polls find the
    // existing record. A plug first seen with status true therefore gets no "hergestellt" line for
    // its first answer, and one seen with false does. The label in the key gives the same address
    // separate records in the two groups. The reference stays valid because inserting into a
    // std::map moves no elements.
    ConnectionRecord& record =
        connection_records().try_emplace(std::string(bootlog_label) + plug.address, ConnectionRecord{last_status, {}})
            .first->second;
    bool answered = false;
    bool failure_counted = false;
    int plug_skips = 0;
    for (int attempt = 1; attempt <= poll_attempts && !answered && running() && !ble_stop_event.is_set();
         ++attempt) {
      if (attempt > 1) {
        heartbeat_kick_current_thread();
      }
      // Only a plug's first failed read in a poll counts: its retries are no new evidence.
      const bool count_failure = !failure_counted;
      const BleCallResult<Sem6000Energy> r =
          ble_call("BLE " + std::string(label) + "energymeter " + plug.address,
                   [&] { return ble_energymeter(&plug, count_failure); }, Sem6000Energy{0, false, BLE_COMM_ERROR},
                   radio_options());
      // Leaves this plug's attempts only. The check at the top of the outer loop is what ends the
      // poll on a stop.
      if (r.status == BleCallStatus::cancel || ble_stop_event.is_set()) {
        break;
      }
      if (r.status == BleCallStatus::skip) {
        ++lock_skips;
        ++plug_skips;
        if (plug_skips >= poll_max_skips) {
          attach_verboselog(device + std::to_string(plug_skips) + "x skip wegen Funk-Lock -> Abbruch");
          break;
        }
        if (supervised_wait(ble_stop_event, std::min(1.0 * plug_skips, skip_backoff_max_s))) {
          break;
        }
        continue;
      }
      // An exception gets no further attempt in this poll. It is counted for the summary line, and
      // the next plug follows.
      if (r.status == BleCallStatus::exc) {
        ++errors;
        break;
      }
      answered = r.result.ok;
      // A cancelled read is not a failure of the plug, so it does not use up the one failure that
      // may be counted per poll.
      failure_counted = failure_counted || (!answered && r.result.code != BLE_CANCELLED);
      attach_verboselog(device + "Leistungsmessung " + std::to_string(r.result.watt) + "W [" +
                        (answered ? "True" : "False") + "]");
      if (answered) {
        any_success = true;
        sum += r.result.watt;
      } else if (attempt < poll_attempts && supervised_wait(ble_stop_event, attempt * retry_wait_step_s)) {
        break;
      }
    }
    const std::string bootlog_name = "Verbindung zu Bluetooth " + std::string(bootlog_label) + "Geraet " + plug.address;
    if (answered) {
      if (!record.up) {
        attach_bootlog(bootlog_name + " hergestellt");
      }
      // An answer also ends a loss that was not yet told, so a dropout shorter than `lost_after_s`
      // leaves no line in the boot log.
      record.up = true;
      record.lost_since.reset();
    } else if (record.up) {
      const double now = clock.monotonic();
      if (!record.lost_since) {
        record.lost_since = now;
      }
      // If the first failure was at 1000, a failed poll at 1290 stays silent and the first one at
      // 1300 or later writes the line. Setting `up` to false then keeps it from being repeated
      // until the plug has answered again.
      if (now - *record.lost_since >= lost_after_s) {
        attach_bootlog(bootlog_name + " verloren");
        record.up = false;
      }
    }
  }
  // Watts are whole numbers, so the sum is always finite.
  const int watts = any_success ? static_cast<int>(sum) : -1;
  // Called once in every poll that passed the gate, even for an empty list, so old values do not
  // outlive a poll without answers. If two of three plugs answer with 40 W and 35 W, it gets true
  // and 75; if none answers, false and -1.
  result(any_success, watts);
  if (lock_skips > 0) {
    attach_verboselog(lp + ": " + std::to_string(lock_skips) + " Abfrage(n) wegen Funk-Lock geskippt");
  }
  if (errors > 0) {
    attach_verboselog(lp + ": " + std::to_string(errors) + " Exception(s) in ble_energymeter");
  }
  attach_verboselog(lp + ": Abfrage beendet");
}

// The gate is tested here as well as in the generic poll, because otherwise the closing log line
// and the radio report would still follow a poll that did nothing.
void _poll_standard_devices() {
  if (!ble_normal_work_allowed()) {
    return;
  }
  _poll_devices_generic(*liste_sem6000_devices.get(), "", "[Leistungswerte BLE-Sensoren]", "",
                        ble_communication_status.load(), [](bool any_success, int watts) {
                          // `PollResultFunction` is a plain function pointer, so this lambda
                          // cannot capture anything and writes to the globals directly.
                          ble_communication_status = any_success;
                          messung_leistungsaufnahme_ble = watts;
                          ble_power_hist_add("std", watts);
                        });
  attach_verboselog(fmt::format("[_poll_standard_devices]: messung_leistungsaufnahme_ble = {} W",
                                messung_leistungsaufnahme_ble.load()));
  report_radio();
}

void _poll_tp_devices() {
  if (!ble_normal_work_allowed()) {
    return;
  }
  _poll_devices_generic(*liste_sem6000_tp_devices.get(), "TP ", "[Leistungswerte TP BLE-Sensoren]", "TP ",
                        ble_tp_communication_status.load(), [](bool any_success, int watts) {
                          ble_tp_communication_status = any_success;
                          messung_leistungsaufnahme_tp_ble = watts;
                          // Goes into the TP history alone; the time of the last valid sample is
                          // kept only for "std".
                          ble_power_hist_add("tp", watts);
                        });
  attach_verboselog(fmt::format("[_poll_tp_devices]: messung_leistungsaufnahme_tp_ble = {} W",
                                messung_leistungsaufnahme_tp_ble.load()));
  report_radio();
}

namespace {

// What tells the two groups' status checks apart.
struct StatusGroup {
  const Sem6000PlugList& plugs;
  bool (*should_be_on)();
  // Runs before the switch order, so that samples from the plug's former state are already gone
  // when new ones arrive.
  void (*before_correction)(bool on);
  // Not called for a cancelled correction. A Standard switch-on that was cancelled therefore stays
  // "pending".
  void (*after_correction)(bool on, bool success);
  std::string_view lock_label;  // "" or "TP ", in "BLE {label}status {plug}"
  std::string_view prefix;
  std::string_view error_prefix;
  std::string_view counter_line;
  std::atomic<int>& counter;
  // Only read, to add a hint to the log; it does not decide whether a recovery is tried.
  std::atomic<int>& other_counter;
  std::atomic<bool>& other_configured;
  std::string_view other_name;
  std::string_view mail_context;
  std::string_view recover_prefix;
  std::string_view reboot_reason;
  std::string_view reboot_log_prefix;
};

// The entries for lists, counters and flags are references that are merely bound here, not read,
// so the order in which static objects are initialised does not matter to this table.
const StatusGroup standard_status_group{
    liste_sem6000_devices,
    standard_plugs_wanted_on,
    [](bool on) {
      // Only a switch-on discards the earlier samples. A switch-off leaves them and changes the
      // state once its result is known.
      if (on) {
        standard_ble_mark_on_requested();
      }
    },
    [](bool on, bool success) { standard_ble_mark_switch_result(on ? "on" : "off", success); },
    "",
    "[Status BLE Messgeraet]",
    "[Status BLE Messgeraet]",
    "Bluetooth Fehlerzähler (Standard Devices): ",
    standard_status_errors,
    tp_status_errors,
    ble_sensor_tp_detect,
    "TP",
    "Statuspr&uuml;fung",
    "BLE ",
    "Reboot nach Bluetooth-Check, Bluetooth liefert keine Ergebnisse",
    "Bluetooth-Check",
};

// This group has no switch state to keep, so the step after a correction is empty, and its history
// is cleared before a switch in either direction.
const StatusGroup tp_status_group{
    liste_sem6000_tp_devices,
    [] { return plug_taupunkt_alarm(); },
    [](bool) { ble_power_hist_clear("tp"); },
    [](bool, bool) {},
    "TP ",
    "[Status TP BLE Messgeraet]",
    "[Status BLE Messgeraet (TP)]",
    "Bluetooth Fehlerzähler (TP Devices): ",
    tp_status_errors,
    standard_status_errors,
    ble_sensor_detect,
    "Standard",
    "Statuspr&uuml;fung (TP)",
    "BLE TP ",
    "Reboot nach Bluetooth-Check (TP), Bluetooth liefert keine Ergebnisse",
    "Bluetooth-Check (TP)",
};

// Switches a plug that is in the wrong state. True to go on with the check; false when the
// correction was cancelled (a stop, or the gate closing under it), which ends the check without
// counting. `failed` tells a correction that did not succeed.
bool correct_plug(const StatusGroup& g, const BleDeviceInfo& plug, bool on, bool& failed) {
  const std::string p(g.prefix);
  g.before_correction(on);
  const std::string reason = "BLE " + std::string(g.lock_label) + (on ? "ON " : "OFF ") + plug.address;
  // Gated: a stop sequence that switched the plugs off meanwhile must stay the last word.
  const BleCallResult<Sem6000Switch> r = ble_call(
      reason, [&] { return on ? ble_device_on(&plug, 3, true) : ble_device_off(&plug, 3, true); },
      Sem6000Switch{false, -1}, radio_options());
  if (r.status == BleCallStatus::cancel || ble_stop_event.is_set() ||
      (r.status == BleCallStatus::ok && r.result.code == BLE_CANCELLED)) {
    return false;
  }
  // A busy radio or an exception counts as a failed correction, unlike a skipped status read,
  // which is not counted: here the plug is already known to be in the wrong state.
  const bool success = r.status == BleCallStatus::ok && r.result.ok;
  g.after_correction(on, success);
  if (success) {
    attach_verboselog(p + ": pruefe [" + plug.address + "] - Korrektur erfolgreich, Geraet " + (on ? "EIN" : "AUS"));
  } else {
    attach_verboselog(p + ": pruefe [" + plug.address + "] - Korrektur " + (on ? "EIN" : "AUS") +
                      " fehlgeschlagen (Status=" + std::string(to_string(r.status)) +
                      ", Code=" + std::to_string(r.result.code) + ")");
    failed = true;
  }
  return true;
}

// A plug set may have moved the plug to the other group, or out of both, since the check took its
// list: the plug set gave it its new group's state, and a correction by this group's rule would undo
// that until the next check.
bool still_in_group(const StatusGroup& g, const BleDeviceInfo& plug) {
  // Takes the current list, not the one the check is walking through. Addresses are compared
  // trimmed and in upper case, so " aa:bb" and "AA:BB" are the same plug.
  const Sem6000PlugList::Snapshot now = g.plugs.get();
  const std::string mac = to_upper(trim(plug.address));
  return std::any_of(now->begin(), now->end(),
                     [&](const BleDeviceInfo& p) { return to_upper(trim(p.address)) == mac; });
}

// Reads each plug's state and ends in one of three ways per plug: in order or corrected, skipped
// without counting, or failed. Failures from an exception, an unreadable status or an unsuccessful
// correction meet in the common part at the end of the loop, which counts them and calls the
// recovery.
void check_status(const StatusGroup& g) {
  if (!ble_normal_work_allowed()) {
    return;
  }
  const std::string p(g.prefix);
  const std::string e(g.error_prefix);
  attach_verboselog(p + ": starte Pruefung");
  // Once a recovery has succeeded, plugs that fail later in the same check are still counted and
  // logged but start no other one.
  bool recovery_done = false;
  int skipped = 0;
  const int other_counter = g.other_counter.load();
  const Sem6000PlugList::Snapshot plugs = g.plugs.get();
  const auto counter_line = [&] { attach_verboselog(std::string(g.counter_line) + std::to_string(g.counter.load())); };
  for (const BleDeviceInfo& plug : *plugs) {
    if (ble_stop_event.is_set()) {
      break;
    }
    heartbeat_kick_current_thread();
    const BleCallResult<Sem6000Status> r =
        ble_call("BLE " + std::string(g.lock_label) + "status " + plug.address,
                 [&] { return ble_device_status(&plug); }, Sem6000Status{false, false, true}, radio_options());
    if (r.status == BleCallStatus::cancel || ble_stop_event.is_set()) {
      break;
    }
    if (r.status == BleCallStatus::skip) {
      // A busy radio says nothing about the plug, so the counter is neither raised nor reset.
      ++skipped;
      attach_verboselog(p + ": Funk belegt (WLAN) – skip [" + plug.address + "]");
      continue;
    }
    bool failed = false;
    bool counted = false;
    if (r.status == BleCallStatus::exc) {
      ble_recover_count_up(g.counter);
      attach_verboselog(e + ": pruefe [" + plug.address + "] - Fehler (Exception)");
      counter_line();
      failed = true;
      // Already counted above, so that the counter line shows the new value; this keeps the common
      // part below from counting the same failure twice.
      counted = true;
    } else if (r.result.error) {
      failed = true;
    } else {
      // A readable status from any plug resets the whole group's counter, even if the correction
      // after it fails. With the counter at 4, such a plug sets it to 0 first, and its failed
      // correction then counts up from there.
      g.counter = 0;
      if (ble_stop_event.is_set()) {
        break;
      }
      const bool should_be_on = g.should_be_on();
      if ((r.result.off && should_be_on) || (r.result.on && !should_be_on)) {
        // Asked only when a correction is due, and right before it, because the list taken at the
        // start may be outdated by the time this plug's turn comes.
        if (!still_in_group(g, plug)) {
          attach_verboselog(p + ": pruefe [" + plug.address + "] - nicht mehr in dieser Gruppe, keine Korrektur");
          continue;
        }
      }
      if (r.result.off && should_be_on) {
        if (!correct_plug(g, plug, true, failed)) {
          break;
        }
      } else if (r.result.on && !should_be_on) {
        if (!correct_plug(g, plug, false, failed)) {
          break;
        }
      } else {
        attach_verboselog(p + ": pruefe [" + plug.address + "] - ok");
      }
      // `failed` can be true here only through `correct_plug`; that case goes on to the common
      // failure part.
      if (!failed) {
        continue;
      }
    }
    if (!counted) {
      ble_recover_count_up(g.counter);
    }
    attach_verboselog(e + ": pruefe [" + plug.address + "] - Fehler");
    counter_line();
    if (recovery_done) {
      continue;
    }
    if (g.other_configured.load() && other_counter == 0) {
      attach_verboselog(e + ": BLE Recovery möglicherweise unnötig/nicht zielführend, da das " +
                        std::string(g.other_name) + " Geraet normal arbeitet");
    }
    if (ble_stop_event.is_set()) {
      break;
    }
    const BleRecoverOutcome outcome =
        _ble_maybe_recover(g.counter.load(), &plug, plug.address, g.mail_context, g.recover_prefix,
                           dateiname_reboot_alive(), g.reboot_reason, g.reboot_log_prefix);
    if (outcome.recovered) {
      recovery_done = true;
    }
    // With a reboot under way, checking further plugs would serve nothing.
    if (outcome.rebooted) {
      break;
    }
  }
  if (skipped > 0) {
    attach_verboselog(p + ": " + std::to_string(skipped) + " Device(s) wegen Funk-Lock uebersprungen");
  }
  // A closed gate means a stop has begun, as the stop signal does.
  if (ble_stop_event.is_set() || !ble_normal_work_allowed()) {
    return;
  }
  report_radio();
  attach_verboselog(p + ": Pruefung abgeschlossen");
}

// One pass: the polls of the groups that should be on, then the status checks when due.
void supervision_pass(double& next_status_check) {
  // Both flags are read once, so the polls and the status checks of one pass work with the same
  // groups even if the configuration changes meanwhile.
  const bool standard = ble_sensor_detect.load();
  const bool tp = ble_sensor_tp_detect.load();
  thread_log("starte Abfragen");
  heartbeat_kick(thread_key);
  if (running() && standard && plug_relais_status()) {
    thread_log("_poll_standard_devices");
    _poll_standard_devices();
    pause(step_pause_s);
  }
  if (running() && tp && plug_taupunkt_alarm()) {
    thread_log("_poll_tp_devices");
    _poll_tp_devices();
    pause(step_pause_s);
  }
  heartbeat_kick(thread_key);
  // Unlike the polls, the checks do not ask whether a group should be on, because they must also
  // find plugs that are on and should be off.
  if (running() && platform().clock.monotonic() >= next_status_check) {
    if (running() && standard) {
      thread_log("_check_status_standard");
      _check_status_standard();
      heartbeat_kick(thread_key);
      pause(step_pause_s);
    }
    if (running() && tp) {
      thread_log("_check_status_tp");
      _check_status_tp();
      heartbeat_kick(thread_key);
    }
    // Set after the checks, so their own duration is not part of the 900 s. If a check throws,
    // this line is not reached and the next pass tries the checks again.
    next_status_check = platform().clock.monotonic() + status_check_interval_s;
  }
}

}  // namespace

void _check_status_standard() { check_status(standard_status_group); }
void _check_status_tp() { check_status(tp_status_group); }

// Errors are caught on two levels. One thrown by a pass is counted and the loop goes on; one from
// outside a pass is logged and ends the thread.
void ble_leistung_status_thread() {
  RunningFlagScope running_flag(ble_leistung_status_thread_running);
  ble_leistung_status_thread_started_monotonic = platform().clock.monotonic();
  try {
    thread_log("gestartet");
    int pass_errors = 0;
    double next_status_check = platform().clock.monotonic() + status_check_interval_s;
    while (running()) {
      if (!ble_normal_work_allowed()) {
        break;
      }
      if (ble_sensor_detect.load() || ble_sensor_tp_detect.load()) {
        try {
          supervision_pass(next_status_check);
          // A pass that ended because the run flag fell is no proof of success, so it does not
          // clear the error count.
          if (running()) {
            pass_errors = 0;
            report_radio();
          }
        } catch (...) {
          // Comes first, so that whatever it rethrows is neither counted nor logged as a failed
          // pass. It then reaches the outer handler, which makes the same call.
          rethrow_if_process_ended();
          ++pass_errors;
          thread_log("exception " + current_failure_text() +
                     " (Fehlerzaehler=" + std::to_string(pass_errors) + ")");
          attach_exception();
          pause(error_pause_s);
          // Only consecutive failures lead here. Nineteen failed passes pause 5 s and 15 s each
          // and the twentieth 5 s, so at least 385 s of pauses lie before the thread gives up.
          if (pass_errors >= max_pass_errors) {
            thread_log("zu viele Fehler in Folge – beende Thread bzw. warte auf Neustart");
            break;
          }
        }
      } else {
        thread_log("keine Bluetooth Sensoren konfiguriert");
      }
      heartbeat_kick(thread_key);
      pause(poll_interval_s);
    }
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
  }
  thread_log("beendet");
}

// These flags are also what the first poll passes on as `last_status`, so they decide whether a
// plug's first answer is told in the boot log.
void ble_startstatus_setzen(bool standard, bool tp) {
  ble_communication_status = standard;
  ble_tp_communication_status = tp;
}

void ble_standard_kommunikation_bestaetigt() { ble_communication_status = true; }


void ble_power_polling_reset() {
  {
    std::lock_guard lock(history_lock());
    histories() = Histories{};
  }
  {
    std::lock_guard lock(standard_ble_switch_lock());
    switch_state() = StandardBleSwitchSnapshot{};
  }
  // The records have no lock, which is why the supervision thread must not be running. The last
  // power totals and the communication flags are not reset here.
  connection_records().clear();
  standard_status_errors = 0;
  tp_status_errors = 0;
}

}  // namespace damvex
