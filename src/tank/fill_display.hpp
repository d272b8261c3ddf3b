#pragma once

// What the owner sees of the tank: the fill percentage and the time until it is full, as the
// texts of the web page, the mails and the log lines.

#include <string>

#include <nlohmann/json.hpp>

namespace damvex {

class FillScoreTracker;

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

// "n/v", "∞ Minuten", "1 Stunde 40 Minuten" ...
std::string time_to_full_text(const TimeToFull& t);
// Without a tracker ("n/v", "n/v", "n/v").
FillLevelTexts get_wassertank_fuellstand_text_html(FillScoreTracker* tracker, int warn_ab_pct = 80);

}  // namespace damvex
