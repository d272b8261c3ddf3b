#pragma once

// What the owner sees of the tank: the fill percentage and the time until it is full, as the
// texts of the web page, the mails and the log lines.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tank/score_model.hpp"
#include "tank/tank_store.hpp"

namespace damvex {

class ClockMutex;
class FillScoreTracker;
struct TrackerMemory;

// The snapshot of the tracker for the log lines: capture_started, cycle_id, score_current,
// corrected_score_current, active_capacity_score (number or null), active_model_version (text or
// null), moisture_seen_in_cycle.
using TankDebugInfo = nlohmann::json;

// The time until the tank is full: none (no estimate), infinite (it never fills at the present
// rate) or minutes (0.0 once the displayed fill has reached the capacity).
struct TimeToFull {
  enum class Kind { none, infinite, minutes };
  Kind kind = Kind::none;
  double minutes = 0.0;
  bool operator==(const TimeToFull&) const = default;
};

struct FillLevelTexts {
  std::string fill_text;
  std::string fill_html;
  std::string remaining_text;
  bool operator==(const FillLevelTexts&) const = default;
};

// The tracker's display part: it reads the cycle's sums and the published library and keeps only
// the last time to full, for its hysteresis. Each operation takes the tracker's mutex as the
// tracker's own public operations do; the tracker hands out these through its own names.
class TankFillDisplay {
 public:
  TankFillDisplay(ClockMutex& mutex, const TankPaths& paths, const TrackerTuning& tuning, const TankState& state,
                  TrackerMemory& memory, const nlohmann::ordered_json& active_library)
      : mutex_(mutex), paths_(paths), tuning_(tuning), state_(state), mem_(memory), active_library_(active_library) {}
  TankFillDisplay(const TankFillDisplay&) = delete;
  TankFillDisplay& operator=(const TankFillDisplay&) = delete;

  double current_score() const;
  double current_corrected_score() const;
  double current_delta_score() const;
  std::optional<nlohmann::ordered_json> current_measurement_anchor() const;
  double display_fill_fraction(double capacity) const;
  std::optional<double> fill_pct(double clamp_max_pct) const;
  TimeToFull time_to_full();
  TankDebugInfo debug() const;
  std::optional<double> active_capacity_score() const;

 private:
  ClockMutex& mutex_;
  const TankPaths& paths_;
  const TrackerTuning& tuning_;
  const TankState& state_;
  TrackerMemory& mem_;
  const nlohmann::ordered_json& active_library_;
};

// "n/v", "∞ Minuten", "1 Stunde 40 Minuten" ...
std::string time_to_full_text(const TimeToFull& t);
// Without a tracker ("n/v", "n/v", "n/v").
FillLevelTexts get_wassertank_fuellstand_text_html(FillScoreTracker* tracker, int warn_ab_pct = 80);

}  // namespace damvex
