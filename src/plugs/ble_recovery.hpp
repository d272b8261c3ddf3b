#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "plugs/plug_record.hpp"

namespace damvex {

// Repairs the Bluetooth adapter in stages of growing force up to `max_stage` and tells whether
// Bluetooth works again (true also when the stop was requested). `label` names the plug or the
// cause in the log lines; the adapter is `bluetooth_interface` unless one is given; with a plug
// record, a stage counts only once that plug answers within `verify_timeout_s`, tried
// `verify_attempts` times.
//
// Until the adapter ladder is built this is its least form: it logs its start and reports that
// nothing was repaired.
bool ble_recover(std::string_view label, std::optional<std::string> adapter = std::nullopt, int max_stage = 6,
                 std::optional<BleDeviceInfo> verify_device = std::nullopt, double verify_timeout_s = 6.0,
                 int verify_attempts = 2, bool force_run = false);

// A caller's own rule for one failure count: run this stage, with or without the mail.
struct BleRecoverStageOverride {
  int stage = 1;
  bool send_mail = false;

  bool operator==(const BleRecoverStageOverride&) const = default;
};
using BleRecoverStageOverrides = std::map<int, BleRecoverStageOverride>;

// What the recovery policy did: a stage was started; the device is being rebooted; the caller is
// to start its failure count again (the policy held a reboot back).
struct BleRecoverOutcome {
  bool recovered = false;
  bool rebooted = false;
  bool restart_count = false;

  bool operator==(const BleRecoverOutcome&) const = default;
};

// The recovery policy over a caller's count of failures in a row: by the count (or the caller's
// override for it) a repair stage, a mail about `dev` with `mail_context` as its action and, when
// even the strongest stage fails, a reboot with `reboot_reason` written to `reboot_marker`. `dev`
// (may be none) is the plug whose answer shows a repair worked; `dev_label` names it in the
// lines, which begin with `reboot_log_prefix` and `recover_prefix`. Runs on the caller's thread.
//
// Until the escalation policy is built this is its least form: it starts nothing.
BleRecoverOutcome _ble_maybe_recover(int cnt, const BleDeviceInfo* dev, std::string_view dev_label,
                                     std::string_view mail_context, std::string_view recover_prefix,
                                     const std::string& reboot_marker, std::string_view reboot_reason,
                                     std::string_view reboot_log_prefix,
                                     const BleRecoverStageOverrides& stage_overrides = {});

}  // namespace damvex
