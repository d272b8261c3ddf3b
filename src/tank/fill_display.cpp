/*
 * Turns the running cycle's score sums into a fill percentage, a time to full and the German texts
 * that show them. A capacity is chosen first; the fill is the corrected score over it, or a
 * measured fill plus the score gained since, and the time to full divides the missing score by a
 * rate. The methods call each other while holding mutex_, so the same thread must be able to lock
 * it again. Only time_to_full writes anything: it keeps its last estimate in mem_ to limit a rise
 * on the next call.
 */
#include "tank/fill_display.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/text/numbers.hpp"
#include "tank/class_library.hpp"
#include "tank/fill_score_tracker.hpp"
#include "tank/manual_measurements.hpp"
#include "tank/tank_cycle_key.hpp"

namespace damvex {

namespace {

using Json = nlohmann::ordered_json;

// Constants of the time to full; only the lowest rate is a tuning value.
constexpr double eta_recent_min_total_s = 480;
constexpr double eta_recent_full_weight_s = 1200;
constexpr double eta_long_min_total_s = 900;
constexpr double eta_long_min_score = 1.0;
constexpr double eta_hyst_window_s = 600;
constexpr double eta_max_increase_ratio = 0.08;
constexpr double eta_max_increase_abs_min = 15.0;

// Zero, negative, NaN, infinite and non-numeric values give nullopt, so a returned value can be
// divided by.
std::optional<double> positive(const Json& v) {
  if (v.is_number() && !v.is_boolean() && v.get<double>() > 0 && std::isfinite(v.get<double>())) {
    return v.get<double>();
  }
  return std::nullopt;
}

std::optional<double> positive_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? std::nullopt : positive(*it);
}

// Correct rounding of the exact binary value to one decimal, ties to even.
double one_decimal(double v) { return parse_decimal(fixed_decimals(v, 1)).value_or(v); }

std::string unit(long long n, const char* one, const char* many) { return std::to_string(n) + (n == 1 ? one : many); }

}  // namespace

// The sum has a saved part and a part still in memory; reading just one would leave out score.
// Before capture the result is 0.0 whatever the sums hold.
double TankFillDisplay::current_score() const {
  const std::lock_guard lock(mutex_);
  return state_.capture_started ? state_.score_accum_persisted.get() + mem_.score_accum_ram : 0.0;
}

double TankFillDisplay::current_corrected_score() const {
  const std::lock_guard lock(mutex_);
  return state_.capture_started ? state_.corrected_score_persisted.get() + mem_.corrected_score_ram : 0.0;
}

double TankFillDisplay::current_delta_score() const {
  const std::lock_guard lock(mutex_);
  return state_.capture_started ? state_.delta_score_persisted.get() + mem_.delta_score_ram : 0.0;
}

// A positive manual capacity wins over the library's, and that over the reference median; nullopt
// means none of them is usable.
std::optional<double> TankFillDisplay::active_capacity_score() const {
  const std::lock_guard lock(mutex_);
  if (const std::optional<double> manual = tank_manual_capacity_score(paths_)) {
    if (*manual > 0) {
      return manual;
    }
  }
  std::optional<double> median = state_.full_ref_median.get();
  if (!(median && *median > 0 && std::isfinite(*median))) {
    median.reset();
  }
  if (const std::optional<double> library = positive_member(active_library_, "capacity_raw_score")) {
    // After an auto-recalibration the library still describes the tank before it: the
    // recalibrating cycle's candidate was staged under the old reference. Its capacity would show
    // a larger new tank full long before it is (and over full for hours), so the new reference
    // stands in until the next cycle's library, fitted without the old cycles, is published. The
    // reference is a raw score while the fill divides the corrected score, which the old library's
    // factors make: scaled by the running cycle's corrected to raw score, the fill is raw score ÷
    // reference, and the time to full, the anchor and the status file stay in the capacity's one
    // unit.
    const std::optional<long long> since =
        reference_first_cycle_start(state_.full_ref_valid_count.get(), state_.training_decisions);
    // A library within the tolerated ratio of the median stays in force, even if it predates the
    // reference.
    if (median && library_predates_reference(since, active_library_) &&
        std::fabs(*library - *median) > *median * tuning_.auto_recal_consistency_ratio) {
      const double raw = current_score();
      // With median 200, raw 50 and corrected 60 the capacity becomes 240, so 60 / 240 gives the
      // same 25 % as 50 / 200. At raw 0 there is no ratio to scale by.
      const double scaled = raw > 0 ? *median * current_corrected_score() / raw : *median;
      return scaled > 0 && std::isfinite(scaled) ? scaled : *median;
    }
    return library;
  }
  return median;
}

// An anchor counts only while its cycle key matches the running cycle, so one left from an earlier
// cycle is ignored. Both numbers are checked here because display_fill_fraction reads them
// unchecked.
std::optional<Json> TankFillDisplay::current_measurement_anchor() const {
  const std::lock_guard lock(mutex_);
  if (!state_.active_measurement_anchor) {
    return std::nullopt;
  }
  const Json& a = *state_.active_measurement_anchor;
  const auto key = a.find("cycle_key");
  const auto target = a.find("target_fraction");
  const auto corrected = a.find("corrected_score");
  if (key == a.end() || !key->is_string() || key->get_ref<const std::string&>() != tank_cycle_learning_key(state_) ||
      target == a.end() || !target->is_number() || target->is_boolean() || corrected == a.end() ||
      !corrected->is_number() || corrected->is_boolean()) {
    return std::nullopt;
  }
  const double t = target->get<double>();
  // Written as a negated range so that NaN is refused too.
  if (!(t >= 0.0 && t <= 1.05)) {
    return std::nullopt;
  }
  return a;
}

double TankFillDisplay::display_fill_fraction(double capacity) const {
  const std::lock_guard lock(mutex_);
  const double corrected = current_corrected_score();
  const std::optional<Json> anchor = current_measurement_anchor();
  if (!anchor) {
    return corrected / capacity;
  }
  // The measured fill replaces everything before the measurement; only the score since counts.
  return (*anchor)["target_fraction"].get<double>() +
         std::max(0.0, corrected - (*anchor)["corrected_score"].get<double>()) / capacity;
}

std::optional<double> TankFillDisplay::fill_pct(double clamp_max_pct) const {
  const std::lock_guard lock(mutex_);
  const std::optional<double> capacity = active_capacity_score();
  if (!state_.capture_started || !capacity || *capacity <= 0) {
    return std::nullopt;
  }
  return clamp(display_fill_fraction(*capacity), 0.0, clamp_max_pct / 100.0) * 100.0;
}

TimeToFull TankFillDisplay::time_to_full() {
  const std::lock_guard lock(mutex_);
  const std::optional<double> capacity = active_capacity_score();
  if (!state_.capture_started || !capacity || *capacity <= 0) {
    return {};
  }
  const double c = *capacity;
  // Back in score units, so a measurement anchor also shifts what remains and the long-run
  // average: a fill of 0.6 at capacity 200 gives 120 displayed and 80 remaining.
  const double displayed = c * display_fill_fraction(c);
  const double remaining = c - displayed;
  if (remaining <= 0) {
    return {TimeToFull::Kind::minutes, 0.0};
  }
  const double min_sample_rate = 3 * tuning_.eta_min_rate;
  std::vector<double> rates;
  double kept_s = 0.0;
  for (const auto& [score, dt] : mem_._recent_eta_samples) {
    if (dt <= 0) {
      continue;
    }
    const double rate = score / dt * 60;
    // Slow samples are dropped together with their time, so they neither pull the median down nor
    // help reach the minimum observed time.
    if (rate >= min_sample_rate) {
      rates.push_back(rate);
      kept_s += dt;
    }
  }
  std::optional<double> recent;
  if (kept_s >= eta_recent_min_total_s && !rates.empty()) {
    recent = _median(rates);
  }
  std::optional<double> long_run;
  const double on_s =
      static_cast<double>(state_.elapsed_wall_s_persisted() ? state_.elapsed_wall_s_persisted()->get() : 0) +
      static_cast<double>(mem_._elapsed_wall_s_ram);
  if (on_s >= eta_long_min_total_s && displayed >= eta_long_min_score) {
    long_run = displayed / (on_s / 60);
  }
  double rate = 0.0;
  if (!recent && !long_run) {
    return {};
  }
  if (recent && long_run) {
    // The recent median's weight grows with the kept time: 480 s gives 0.44, 1200 s or more gives
    // 0.8, so the long-run average keeps at least a fifth.
    const double w = 0.2 + 0.6 * std::min(1.0, kept_s / eta_recent_full_weight_s);
    rate = w * *recent + (1 - w) * *long_run;
  } else {
    rate = recent ? *recent : *long_run;
  }
  if (rate <= tuning_.eta_min_rate) {
    return {TimeToFull::Kind::infinite, 0.0};
  }
  double minutes = remaining / rate;
  const long long now = _utc_ts();
  // A rising estimate is held back for a while: one slow minute must not make the time jump.
  if (mem_._eta_last_minutes && mem_._eta_last_ts && now - *mem_._eta_last_ts >= 0 &&
      now - *mem_._eta_last_ts <= eta_hyst_window_s) {
    // After 100 minutes the next estimate may be at most 100 * 1.08 + 15 = 123; a lower one passes
    // at once.
    minutes = std::min(minutes, *mem_._eta_last_minutes * (1 + eta_max_increase_ratio) + eta_max_increase_abs_min);
  }
  // The capped but unrounded value is stored, so rounding errors do not build up from call to
  // call.
  mem_._eta_last_minutes = minutes;
  mem_._eta_last_ts = now;
  return {TimeToFull::Kind::minutes, one_decimal(minutes)};
}

TankDebugInfo TankFillDisplay::debug() const {
  const std::lock_guard lock(mutex_);
  const std::optional<double> capacity = active_capacity_score();
  const auto version = active_library_.find("model_version");
  TankDebugInfo d = TankDebugInfo::object();
  d["capture_started"] = state_.capture_started;
  d["cycle_id"] = tank_cycle_id(state_);
  d["score_current"] = current_score();
  d["corrected_score_current"] = current_corrected_score();
  d["active_capacity_score"] = capacity ? TankDebugInfo(*capacity) : TankDebugInfo(nullptr);
  d["active_model_version"] =
      version != active_library_.end() && version->is_string() ? TankDebugInfo(version->get<std::string>())
                                                                     : TankDebugInfo(nullptr);
  d["moisture_seen_in_cycle"] = mem_._moisture_seen_in_cycle;
  return d;
}

std::string time_to_full_text(const TimeToFull& t) {
  if (t.kind == TimeToFull::Kind::none) {
    return "n/v";
  }
  if (t.kind == TimeToFull::Kind::infinite) {
    return "\u221e Minuten";
  }
  double m = round_half_even(t.minutes);
  const double step = m >= 360 ? 30 : m >= 180 ? 10 : 1;
  if (step > 1) {
    // Longer times are shown coarser: 367 becomes 360, and 185 becomes 180 because the tie at 18.5
    // goes to the even 18.
    m = round_half_even(m / step) * step;
  }
  const auto whole = static_cast<long long>(m);
  // 90 stays in minutes, 91 reads as 1 Stunde 31 Minuten.
  if (whole > 90) {
    const long long h = whole / 60;
    const long long r = whole % 60;
    std::string text = unit(h, " Stunde", " Stunden");
    if (r != 0) {
      text += " " + unit(r, " Minute", " Minuten");
    }
    return text;
  }
  return unit(whole, " Minute", " Minuten");
}

FillLevelTexts get_wassertank_fuellstand_text_html(FillScoreTracker* tracker, int warn_ab_pct) {
  if (tracker == nullptr) {
    return {"n/v", "n/v", "n/v"};
  }
  const std::string time_text = time_to_full_text(tracker->get_time_to_full());
  const std::optional<double> pct = tracker->get_fill_pct();
  if (!pct) {
    return {"n/v", "n/v", time_text};
  }
  // The warning compares the rounded number that is shown, so 79.6 appears as 80 and turns red at
  // a threshold of 80.
  const auto p = static_cast<int>(clamp(round_half_even(*pct), 0.0, 150.0));
  const std::string fill = std::to_string(p) + " %";
  const std::string html = p >= warn_ab_pct ? "<b><font color=\"red\">" + fill + "</font></b>" : fill;
  return {fill, html, time_text};
}

}  // namespace damvex
