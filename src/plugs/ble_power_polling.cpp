#include "plugs/ble_power_polling.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "foundation/logs/logs.hpp"
#include "foundation/process/heartbeats.hpp"
#include "foundation/process/threads.hpp"
#include "foundation/process/timing.hpp"
#include "foundation/text/numbers.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "plugs/ble_queue.hpp"
#include "plugs/plug_operations.hpp"

namespace damvex {

std::atomic<bool> ble_leistung_status_thread_running{false};
std::atomic<int> messung_leistungsaufnahme_ble{-1};
std::atomic<int> messung_leistungsaufnahme_tp_ble{-1};
std::atomic<bool> ble_communication_status{false};
std::atomic<bool> ble_tp_communication_status{false};

namespace {

constexpr std::size_t history_length = 128;
constexpr double progress_interval_s = 3.0;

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
  if (source == "std") {
    return &histories().std_samples;
  }
  if (source == "tp") {
    return &histories().tp_samples;
  }
  return nullptr;
}

// A whole wait reads without decimals, as the callers pass it.
std::string seconds_text(double seconds) {
  return seconds == std::floor(seconds) ? fmt::format("{}", static_cast<long>(seconds)) : float_text(seconds);
}

}  // namespace

void standard_ble_mark_on_requested() {
  ble_power_hist_clear("std");
  messung_leistungsaufnahme_ble = -1;
  {
    std::lock_guard lock(standard_ble_switch_lock());
    switch_state() = StandardBleSwitchSnapshot{"pending", std::nullopt, std::nullopt};
  }
  attach_verboselog("[Standard BLE Schaltung]: Einschalten angefordert; alte Standard-Messwerte verworfen");
}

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
  const double now = platform().clock.monotonic();
  {
    std::lock_guard lock(history_lock());
    std::deque<PowerSample>* samples = ring(source);
    if (samples == nullptr) {
      return;
    }
    samples->push_back({now, watt});
    while (samples->size() > history_length) {
      samples->pop_front();
    }
  }
  if (source == "std" && watt >= 0) {
    std::lock_guard lock(standard_ble_switch_lock());
    switch_state().last_sample_monotonic = now;
  }
}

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
    if (age > max_age_s || (not_before_monotonic && it->t_mon < *not_before_monotonic)) {
      break;
    }
    if (it->watt != -1) {
      return {it->watt, age};
    }
  }
  return {};
}

RecentPowerResult wait_recent_valid_with_age(std::string_view source, double wait_s, double window_s, double sleep_s,
                                             std::optional<double> not_before_monotonic) {
  const bool tp = source == "tp";
  const std::string progress = fmt::format("Warte {}s auf BLE Messwert fuer {}", seconds_text(wait_s),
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
      next_progress = start + progress_interval_s * (std::floor((now - start) / progress_interval_s) + 1);
    }
    clock.sleep(std::min(sleep_s, deadline - now));
  }
  attach_verboselog(fmt::format("Messwert -1W mit Alter 0.0s für Quelle '{}' übergeben", name));
  return ble_power_recent_valid_with_age(source, window_s, not_before_monotonic);
}

// Least form until the plug subsystem exists: there is nothing to poll; it only stays alive.
void ble_leistung_status_thread() { stand_in_thread(ble_leistung_status_thread_running, "ble_leistung_status_thread", &ble_stop_event); }

}  // namespace damvex
