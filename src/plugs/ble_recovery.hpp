#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/text/event.hpp"
#include "plugs/plug_record.hpp"

namespace damvex {

// Repairs the Bluetooth adapter in stages of growing force up to `max_stage` and tells whether
// Bluetooth works again (true also when the stop was requested). `label` names the plug or the
// cause in the log lines; the adapter is `bluetooth_interface` unless one is given; with a plug
// record, a stage counts only once that plug answers within `verify_timeout_s`, tried
// `verify_attempts` times. Without `force_run` a healthy adapter ends it before any stage. Stages:
// 1 power cycle, 2 unblock and interface down/up, 3 UART attach and bluetoothd restart, 4 restart
// with failure reset, 5 kill and restart, 6 module reload. The third stage-1 call for an adapter
// within 600 s may climb to stage 4. A ladder with a plug record waits for the BLE loop, so it
// must never run inside a plug operation. Blocks for minutes at worst; kicks the calling thread's
// heartbeat throughout.
bool ble_recover(std::string_view label, std::optional<std::string> adapter = std::nullopt, int max_stage = 6,
                 std::optional<BleDeviceInfo> verify_device = std::nullopt, double verify_timeout_s = 6.0,
                 int verify_attempts = 2, bool force_run = false);

// Set by the stop before it switches the plugs off, never cleared: a running ladder starts no
// stage and takes nothing more down, brings back what its stage took down, and ends.
extern Event ble_recovery_stop_event;
// For the stop: sets `ble_recovery_stop_event` and waits until no ladder runs, at most
// `ble_recovery_stop_wait_s`; true when none runs any more. So no adapter power cycle follows
// the stop's "off".
inline constexpr double ble_recovery_stop_wait_s = 30.0;
bool end_ble_recovery_for_stop();

// A caller's own rule for one failure count: run this stage, with or without the mail.
struct BleRecoverStageOverride {
  int stage = 1;
  bool send_mail = false;

  bool operator==(const BleRecoverStageOverride&) const = default;
};
using BleRecoverStageOverrides = std::map<int, BleRecoverStageOverride>;

// What the recovery policy did: a stage was started; the device is being rebooted; the count
// stays at its top (the policy held a reboot back, or the lock period's one module reload ran
// already): callers count with `ble_recover_count_up`, so that the ladder never starts again from
// the bottom while a plug stays away.
inline constexpr int ble_recover_reboot_count = 12;
// One more failure in a caller's count, which never grows past `ble_recover_reboot_count`; the new
// count.
int ble_recover_count_up(std::atomic<int>& count);
struct BleRecoverOutcome {
  bool recovered = false;
  bool rebooted = false;
  bool hold_count = false;

  bool operator==(const BleRecoverOutcome&) const = default;
};

// The recovery policy over a caller's count of failures in a row: by the count (or the caller's
// override for it) a repair stage, a mail about `dev` with `mail_context` as its action and, when
// even the strongest stage fails, a reboot with `reboot_reason` written to `reboot_marker`. `dev`
// (may be none) is the plug whose answer shows a repair worked; `dev_label` names it in the
// lines, which begin with `reboot_log_prefix` and `recover_prefix`. Runs on the caller's thread.
//
// Counts: 2, 6, 10 stage 1; 4 mail and stage 2; 8 mail and stage 4; from 12 on mail and stage 6
// and, when that fails, the reboot, at most one in `ble_recovery_reboot_min_interval_s` across
// restarts (`dateiname_ble_recovery_reboot()`): one plug that is simply gone must not reboot the
// device over and over. A reboot held back sets `hold_count`; stage 6 runs at most once in that
// period (a later count of 12 or more runs no stage and sets `hold_count`). The mails go through
// `ble_device_error_mail`'s limit per plug. Only one policy recovery runs at
// a time (`_ble_recover_guard`, tried, never waited for); while the stop is requested or normal
// plug work is not allowed (the stop is switching the plugs off), nothing runs.
BleRecoverOutcome _ble_maybe_recover(int cnt, const BleDeviceInfo* dev, std::string_view dev_label,
                                     std::string_view mail_context, std::string_view recover_prefix,
                                     const std::string& reboot_marker, std::string_view reboot_reason,
                                     std::string_view reboot_log_prefix,
                                     const BleRecoverStageOverrides& stage_overrides = {});

// Held while a policy recovery runs.
extern std::mutex _ble_recover_guard;

// The stage-1 history: monotonic call times per key ("ble_recover_stage1::" + adapter), guarded by
// `_BLE_STAGE1_LOCK`.
extern std::mutex _BLE_STAGE1_LOCK;
struct Stage1Registration {
  int count = 0;  // calls within the window, this one included
  bool escalate = false;
};
// Drops the key's calls older than `window_s`, adds one now and tells whether `threshold` is reached.
Stage1Registration _ble_stage1_register_and_should_escalate(const std::string& key, double window_s = 600.0,
                                                            int threshold = 3);
void _ble_stage1_clear(const std::string& key);
// Every key's calls, as a new process starts without any.
void _ble_stage1_clear_all();
// Forgets the lock period's stage-6 run, as a new process starts without one.
void _ble_stage6_clear();

// The policy's reboot lock: the marker of its last reboot in the web root, and the least time
// between two such reboots.
std::string dateiname_ble_recovery_reboot();
inline constexpr double ble_recovery_reboot_min_interval_s = 21600.0;

}  // namespace damvex
