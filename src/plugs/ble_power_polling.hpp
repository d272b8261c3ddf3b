#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace damvex {

extern std::atomic<bool> ble_leistung_status_thread_running;

// Watts of the dehumidifier plugs ("Standard") and of the dew-point plugs ("TP") that answered the
// last poll; -1 when not known. A Standard switch-on request resets the first.
extern std::atomic<int> messung_leistungsaufnahme_ble;
extern std::atomic<int> messung_leistungsaufnahme_tp_ble;
// The last poll of the group reached its plugs (at start-up: every plug of the group answered).
extern std::atomic<bool> ble_communication_status;
extern std::atomic<bool> ble_tp_communication_status;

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

// The plug power polling and plug status checks; ends on the run flag or on `ble_stop_event`.
void ble_leistung_status_thread();

}  // namespace damvex
