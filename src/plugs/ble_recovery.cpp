/*
 * Decides what happens when plugs keep failing. A caller raises its count with
 * `ble_recover_count_up` and passes it to `_ble_maybe_recover`, which looks up the step for that
 * count, sends the mail, runs the repair under `_ble_recover_guard` and, if the strongest stage
 * fails at the top count, reboots the device. Two limits hold this in check: a stage-6 time kept
 * in memory, and a marker file that survives the reboot. The stage-1 call history has a lock of
 * its own, so it can be used without the guard.
 */
#include "plugs/ble_recovery.hpp"

#include <algorithm>
#include <deque>

#include "foundation/device/program_ends.hpp"
#include "foundation/files/atomic_write.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/reboot_reason.hpp"
#include "foundation/settings/config_document.hpp"
#include "foundation/text/guarded.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_power_polling.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_error_mail.hpp"
#include "plugs/plug_startup.hpp"

namespace damvex {

std::mutex _ble_recover_guard;
std::mutex _BLE_STAGE1_LOCK;
Event ble_recovery_stop_event;

namespace {

// Guarded by `_BLE_STAGE1_LOCK`.
std::map<std::string, std::deque<double>, std::less<>>& stage1_history() {
  // Allocated on first use and never freed, so a thread still running while the process exits
  // cannot reach a destroyed map.
  static auto* history = new std::map<std::string, std::deque<double>, std::less<>>();
  return *history;
}

constexpr double device_test_wait_s = 10.0;
constexpr int device_test_attempts = 2;
constexpr int reboot_count = ble_recover_reboot_count;

// When the policy last ran the module reload (monotonic); none before the first. Callers on
// several threads.
Guarded<std::optional<double>>& last_stage6() {
  static auto* at = new Guarded<std::optional<double>>();
  return *at;
}

// Takes the one stage-6 run of the lock period: false while one ran within it.
bool take_stage6_run() {
  const double now = platform().clock.monotonic();
  // Check and update share one `with` call, so two threads cannot both take the run. The time is
  // noted before the repair starts, so a failed repair uses up the period too: a run taken at 1000
  // s blocks others until 22600 s.
  return last_stage6().with([now](std::optional<double>& at) {
    if (at && now - *at < ble_recovery_reboot_min_interval_s) {
      return false;
    }
    at = now;
    return true;
  });
}

struct PolicyStep {
  int stage = 0;  // 0: nothing
  bool mail = false;
};

// An override wins over every rule below, also from 12 on, and one with stage 0 switches that
// count off. The rules go from strong to weak because the divisors overlap: 8 is also a multiple
// of 4 and 2 and must meet its own test first. Count 6 falls through to stage 1 without a mail;
// odd counts below 12 give stage 0.
PolicyStep policy_step(int cnt, const BleRecoverStageOverrides& overrides) {
  if (const auto it = overrides.find(cnt); it != overrides.end()) {
    return {it->second.stage, it->second.send_mail};
  }
  if (cnt >= reboot_count) {
    return {6, true};
  }
  if (cnt > 0 && cnt % 8 == 0) {
    return {4, true};
  }
  if (cnt > 0 && cnt % 4 == 0) {
    return {2, true};
  }
  if (cnt > 0 && cnt % 2 == 0) {
    return {1, false};
  }
  return {};
}

}  // namespace

Stage1Registration _ble_stage1_register_and_should_escalate(const std::string& key, double window_s, int threshold) {
  const double now = platform().clock.monotonic();
  std::lock_guard lock(_BLE_STAGE1_LOCK);
  std::deque<double>& calls = stage1_history()[key];
  // A call exactly `window_s` old still counts. With 600 s and a threshold of 3, calls at 0, 300
  // and 600 s give 3 and escalate; had the last come at 601 s, the first would be dropped and the
  // count be 2. Escalating does not empty the history, so further calls within the window escalate
  // again until the key is cleared.
  while (!calls.empty() && calls.front() < now - window_s) {
    calls.pop_front();
  }
  calls.push_back(now);
  const int count = static_cast<int>(calls.size());
  return {count, count >= threshold};
}

void _ble_stage1_clear(const std::string& key) {
  std::lock_guard lock(_BLE_STAGE1_LOCK);
  stage1_history().erase(key);
}

void _ble_stage1_clear_all() {
  std::lock_guard lock(_BLE_STAGE1_LOCK);
  stage1_history().clear();
}

void _ble_stage6_clear() { last_stage6().set(std::nullopt); }

int ble_recover_count_up(std::atomic<int>& count) {
  int seen = count.load();
  // A failed exchange reloads `seen`, so no failure counted by another thread is lost. After the
  // loop `seen` is the value this call replaced, which makes the result below this caller's own
  // count: 11 gives 12, and 12 stays 12.
  while (!count.compare_exchange_weak(seen, std::min(seen + 1, ble_recover_reboot_count))) {
  }
  return std::min(seen + 1, ble_recover_reboot_count);
}

std::string dateiname_ble_recovery_reboot() { return webserver_dateipfad() + "ble_recovery_reboot.dat"; }

BleRecoverOutcome _ble_maybe_recover(int cnt, const BleDeviceInfo* dev, std::string_view dev_label,
                                     std::string_view mail_context, std::string_view recover_prefix,
                                     const std::string& reboot_marker, std::string_view reboot_reason,
                                     std::string_view reboot_log_prefix, const BleRecoverStageOverrides& stage_overrides) {
  // A recovery while the stop switches the plugs off would power-cycle the adapter under its "off".
  if (ble_stop_event.is_set() || !ble_normal_work_allowed()) {
    return {};
  }
  const PolicyStep step = policy_step(cnt, stage_overrides);
  if (step.stage <= 0) {
    return {};
  }
  const std::string label(dev_label);
  const std::string log_prefix = "[" + std::string(reboot_log_prefix) + "]: ";
  if (step.mail) {
    ble_device_error_mail("high", mail_context, dev);
  }
  // Asked again because the stop may have been requested while the mail was being handled.
  if (ble_stop_event.is_set()) {
    return {};
  }
  const std::string stage_text = std::string(recover_prefix) + "recover stage" + std::to_string(step.stage);
  bool ok = false;
  std::unique_lock guard(_ble_recover_guard, std::try_to_lock);
  if (!guard.owns_lock()) {
    attach_verboselog(log_prefix + stage_text + " SKIP (guard aktiv) [" + label + "]");
  } else if (step.stage >= 6 && !take_stage6_run()) {
    // A plug that is simply gone keeps the count at its top: the module reload, which stops
    // bluetoothd, runs once in the reboot lock's period, and no reboot follows it.
    attach_verboselog(log_prefix + stage_text + " SKIP (bereits in dieser Sperrzeit) [" + label + "]");
    return {false, false, true};
  } else {
    const std::string iface = bluetooth_interface.get();
    attach_verboselog(log_prefix + stage_text + " START [" + label + "] (iface=" + iface + ")");
    try {
      std::optional<BleDeviceInfo> device;
      // Below stage 4 no plug has to answer for the repair to count. From stage 4 on the record
      // goes along and the ladder waits for the BLE loop, so a caller must not be inside a plug
      // operation here.
      if (step.stage >= 4 && dev != nullptr) {
        device = *dev;
      }
      // The last argument forces the run: without it an adapter that looks healthy would end the
      // ladder before any stage, although the plug still fails.
      ok = ble_recover(label, iface, step.stage, device, device_test_wait_s, device_test_attempts, true);
      attach_verboselog(log_prefix + stage_text + " DONE ok=" + (ok ? "True" : "False") + " [" + label + "]");
    } catch (...) {
      rethrow_if_process_ended();
      attach_verboselog(log_prefix + stage_text + " EXC [" + label + "]: " + current_failure_text());
      attach_exception();
      // An exception counts as a failed repair, so at the top count it can lead to the reboot like
      // any other failure.
      ok = false;
    }
  }
  if (guard.owns_lock()) {
    guard.unlock();
  }
  // The count is tested besides the stage because an override may ask for stage 6 at a lower
  // count, and that must not reboot the device.
  if (step.stage < 6 || cnt < reboot_count || ok || ble_stop_event.is_set()) {
    return {true, false, false};
  }
  // One plug that is simply gone looks like a broken adapter here; without the lock it would
  // reboot the device after every start.
  const std::string held_back =
      std::string(reboot_log_prefix) + " [" + label + "]: Recover fehlgeschlagen, Neustart unterdrueckt (6-Stunden-Sperre aktiv)";
  const auto hold_back = [&] {
    attach_verboselog(held_back);
    attach_bootlog(held_back);
    return BleRecoverOutcome{true, false, true};
  };
  // A negative value means no start time is recorded; the present moment then stands in for it.
  const double started = ble_leistung_status_thread_started_monotonic.load();
  const RebootMarkerLock lock = reboot_marker_lock(dateiname_ble_recovery_reboot(), ble_recovery_reboot_min_interval_s,
                                                   started >= 0.0 ? started : platform().clock.monotonic());
  if (!lock.error.empty()) {
    attach_verboselog(log_prefix + "Reboot-Sperrdatei nicht auswertbar: " + lock.error);
  }
  if (lock.locked) {
    return hold_back();
  }
  // The marker must be on disk before the reboot. If it cannot be written, the next process would
  // know nothing of this reboot and could repeat it, so the reboot is held back instead.
  try {
    write_reboot_marker(dateiname_ble_recovery_reboot(), reboot_reason);
  } catch (...) {
    rethrow_if_process_ended();
    attach_verboselog(log_prefix + "Reboot-Sperrmarker konnte nicht geschrieben werden: " + current_failure_text());
    return hold_back();
  }
  const std::string rebooting =
      std::string(reboot_log_prefix) + " [" + label + "]: Recover fehlgeschlagen, Geraet wird neu gestartet";
  attach_verboselog(rebooting);
  attach_bootlog(rebooting);
  // Guarded, as the reason file only informs: failing to write it must not stop a reboot whose
  // lock marker is already set.
  run_guarded([&] {
    write_textfile_atomic(reboot_marker, std::string(reboot_reason) + "\n");
  });
  system_reboot();
}

}  // namespace damvex
