#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugs/plug_record.hpp"

namespace damvex {

extern std::atomic<bool> ble_leistung_status_thread_running;
// Monotonic start of the polling thread; the recovery's reboot lock counts from it while the clock
// stands before its marker. Negative until the thread runs.
extern std::atomic<double> ble_leistung_status_thread_started_monotonic;

// Watts of the dehumidifier plugs ("Standard") and of the dew-point plugs ("TP") that answered the
// last poll; -1 when not known. A Standard switch-on request resets the first.
extern std::atomic<int> messung_leistungsaufnahme_ble;
extern std::atomic<int> messung_leistungsaufnahme_tp_ble;
// The last poll of the group reached its plugs (at start-up: every plug of the group answered).
extern std::atomic<bool> ble_communication_status;
extern std::atomic<bool> ble_tp_communication_status;
// The plug check of the start-up: the dehumidifier plugs', then the dew-point plugs' status.
void ble_startstatus_setzen(bool standard, bool tp);
// The first plug search reached dehumidifier plugs.
void ble_standard_kommunikation_bestaetigt();

// The Standard plugs' switch state: "off" (at process start), "pending" (switch-on requested),
// "confirmed" (switch-on verified) or "failed" (the last order failed), with the monotonic times
// of the last confirmed switch-on and of the last valid power sample.
struct StandardBleSwitchSnapshot {
  std::string state = "off";
  std::optional<double> on_confirmed_monotonic;
  std::optional<double> last_sample_monotonic;
};

// Called just before a "Standard" "on" order: the plugs' power from before no longer counts; the
// state becomes "pending" without times.
void standard_ble_mark_on_requested();
// The result of a Standard order ("on" or "off"); other actions change nothing.
void standard_ble_mark_switch_result(std::string_view action, bool success);
StandardBleSwitchSnapshot standard_ble_switch_snapshot();
// Confirmed on, and a valid sample came at or after the confirmation: the Standard power may be
// judged.
bool standard_ble_power_is_checkable();

// The power histories of the two groups, keyed "std" and "tp" (other keys are ignored): the
// newest 128 samples each, -1 for a poll that gave no value.
void ble_power_hist_clear(std::string_view source);
void ble_power_hist_add(std::string_view source, int watt);

// The watts of the newest valid sample and its age in seconds; (-1, none) when there is none.
struct RecentPowerResult {
  int watt = -1;
  std::optional<double> age_s;
  bool operator==(const RecentPowerResult&) const = default;
};
// The newest sample that is not -1, walking back no further than `max_age_s` and, when given, than
// `not_before_monotonic`.
RecentPowerResult ble_power_recent_valid_with_age(std::string_view source, double max_age_s = 180.0,
                                                  std::optional<double> not_before_monotonic = std::nullopt);
// Polls the history every `sleep_s` on the platform clock until such a sample is there or
// `wait_s` have passed, with a progress line every 3 s. Bounded by `wait_s` alone; never fails.
RecentPowerResult wait_recent_valid_with_age(std::string_view source, double wait_s = 15, double window_s = 180.0,
                                             double sleep_s = 1.0,
                                             std::optional<double> not_before_monotonic = std::nullopt);

// The plug supervision thread: about every 15 s (a pass, then 15 s) it polls the power of each
// group that should be on (Standard while `relais_status`, TP during `taupunkt_alarm`), and 900 s
// after its start and after each check it checks every plug's switch state. Ends on the run flag,
// a closed `ble_normal_work_allowed` gate, or 20 failed passes in a row. Its connection records
// and error counters belong to it alone.
void ble_leistung_status_thread();

// Back to the state of a fresh process: the switch state, both histories, the supervision's
// connection records and error counters; for a process that runs one start after another (the
// tests), while the supervision thread is not running.
void ble_power_polling_reset();

// One power poll of a group: each plug's watts through `ble_call` (3 attempts, skips and retries
// waited on `ble_stop_event`), the lost/found boot-log lines, the group's total into its last-poll
// values and its history. Nothing while normal plug work is not allowed.
void _poll_standard_devices();
void _poll_tp_devices();
// What one poll found: some plug answered; the whole watts of those that did, -1 when none did.
using PollResultFunction = void (*)(bool any_success, int watts);
// `label` names the group in the plug lines and lock reasons ("" or "TP "), `log_prefix` in its own
// lines, `bootlog_label` in the boot-log lines (it also keys the connection records);
// `last_status` is the group's communication status before this poll.
void _poll_devices_generic(const std::vector<BleDeviceInfo>& plugs, std::string_view label,
                           std::string_view log_prefix, std::string_view bootlog_label, bool last_status,
                           PollResultFunction result);

// One status check of a group: every plug's on/off state read and, where it differs from what the
// group should be, corrected (gated, so a stop under way is never undone); failures count in the
// group's counter, which goes to the recovery policy. Nothing while normal plug work is not
// allowed.
void _check_status_standard();
void _check_status_tp();
// The status checks' counters of failed plugs in a row.
int ble_status_error_count_standard();
int ble_status_error_count_tp();

}  // namespace damvex
