/*
 * Turns each minute of the dehumidifier into raw and class-corrected score and keeps the running
 * tank cycle's books. A minute first feeds the humidity-drop run, then gets a class key and a
 * factor, goes to the cycle's raw file and, with the device on, is added to sums in `mem_`.
 * Checkpoints move those sums into `state_` and save it; a cycle change sets both back. `open`
 * must run first, because it loads `state_` and derives `mem_` from it. Methods call one another
 * with the mutex held, so the same thread must be able to lock it again.
 */
#include "tank/cycle_accounting.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>

#include "foundation/files/json_members.hpp"
#include "foundation/files/write_failures.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/process/clock_mutex.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "tank/class_learning.hpp"
#include "tank/class_library.hpp"
#include "tank/fill_display.hpp"
#include "tank/tank_cycle_key.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

namespace {

using Json = nlohmann::ordered_json;

// Compared with the version in the state file at start-up. Changing this text makes the next
// `open` drop scores, references and training decisions and count cycles from the beginning.
constexpr const char* current_algo_version = "v3-learning-1";
// Weight of a new minute in the rate average of the time to full; fixed, not a tuning value.
constexpr double eta_rate_ema_alpha = 0.08;
constexpr double mib = 1048576.0;
constexpr const char* event_writer = "Tank-Ereignisprotokoll";
constexpr const char* raw_minute_writer = "Tank-Rohdaten";
// A cycle's raw file holds a line of some 450 bytes a minute: a month is far below this.
constexpr std::size_t raw_file_read_cap = 64 * 1024 * 1024;

bool finite(double v) { return std::isfinite(v); }

// A member that is missing, null or of another type gives the fallback, so a damaged entry cannot
// throw in the middle of a minute.
double number_or(const Json& state, const char* key, double fallback) {
  const auto it = state.find(key);
  return it != state.end() && it->is_number() ? it->get<double>() : fallback;
}

Json optional_json(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(std::optional<long long> v) { return v ? Json(*v) : Json(nullptr); }

// "t0.0" for a bin of -0.0 as well: floor keeps the sign of a negative zero.
std::string bin_text(double value, double width) { return fixed_decimals(std::floor(value / width) * width + 0.0, 1); }

std::string interval_text(double interval_s) {
  // A whole number is written without decimals, so 300.0 gives "300" while 0.5 goes to
  // `float_text`. The bound keeps the cast within long long and also sends infinity to the other
  // branch.
  if (std::floor(interval_s) == interval_s && std::fabs(interval_s) < 1e15) {
    return std::to_string(static_cast<long long>(interval_s));
  }
  return float_text(interval_s);
}

}  // namespace

void TankCycleAccounting::open() {
  const std::lock_guard lock(mutex_);
  for (const std::string* folder : {&paths_.base, &paths_.raw, &paths_.candidates}) {
    if (!prepare_tank_folder(*folder)) {
      throw Error("Tankverzeichnis " + *folder + " nicht verfuegbar");
    }
  }
  state_ = read_tank_state(base_dir_);
  learning_.publish_snapshot(state_);

  const Json& version = state_.algo_version;
  if (!version.is_string() || version.get_ref<const std::string&>() != current_algo_version) {
    // Copied before the reset, since `version` refers to the member that is overwritten below and
    // the event has to name the old value.
    const Json from = version;
    // With capture not started, minutes are ignored until `start_next_cycle` runs, which then
    // begins at cycle 1 instead of counting on.
    state_.cycle_id = 0;
    state_.capture_started = false;
    state_.score_accum_persisted = 0.0;
    state_.corrected_score_persisted = 0.0;
    state_.delta_score_persisted = 0.0;
    state_.last_ts = std::nullopt;
    state_.algo_version = current_algo_version;
    state_.algo_params = Json{{"raw_data", "minute-jsonl"}, {"class_model", "regularized-context-v1"}};
    state_.full_scores_window.clear();
    state_.delta_full_scores_window.clear();
    state_.rejected_scores_window.clear();
    state_.full_ref_ema = std::nullopt;
    state_.full_ref_median = std::nullopt;
    state_.delta_full_ref_median = std::nullopt;
    state_.pending_full_cycle.reset();
    state_.active_measurement_anchor.reset();
    state_.set_cycle_started_ts(std::nullopt);
    state_.full_ref_valid_count = 0;
    state_.delta_full_ref_valid_count = 0;
    state_.rejected_streak = 0;
    state_.training_decisions = Json::object();
    state_.cycle_moisture_context = false;
    state_.set_elapsed_wall_s_persisted(0);
    state_.set_eta_rate_ema(0.0);
    save();
    Json context = Json::object();
    context["from"] = from;
    context["to"] = current_algo_version;
    event({{"type", "algorithm_migration"}, {"cycle_id", 0}, {"context", context}});
  }

  // Built only after a possible migration, so that it takes over the reset values and not those of
  // the old algorithm. The RAM sums start at zero, because what was persisted already stands in
  // `state_`.
  mem_ = TrackerMemory{};
  mem_.last_persist_ts = state_.last_ts.get();
  mem_._eta_rate_ema = state_.eta_rate_ema() ? state_.eta_rate_ema()->get() : 0.0;
  mem_._moisture_seen_in_cycle = state_.cycle_moisture_context;
}

// A full card or a store gone read-only must neither restart the device from a tank report nor
// leave a report half done: the state stays whole in memory, and every save writes all of it.
void TankCycleAccounting::save() {
  // Published before the write, so that the learning part gets the current state even when the
  // file cannot be written.
  learning_.publish_snapshot(state_);
  try {
    write_tank_state(base_dir_, state_);
    write_succeeded(tank_state_writer);
  } catch (...) {
    rethrow_if_process_ended();
    report_write_failure(tank_state_writer);
  }
}

void TankCycleAccounting::event(Json e) {
  Json line = Json::object();
  line["schema_version"] = wassertank_datenbank_version;
  line["ts"] = _utc_ts();
  // The caller's members follow the version and the time. One of the same name would replace the
  // value set above but keep its place in the line. `e` is the function's own copy, so its values
  // can be moved out.
  for (auto& [key, value] : e.items()) {
    line[key] = std::move(value);
  }
  try {
    append_event(base_dir_, line);
    write_succeeded(event_writer);
  } catch (...) {
    rethrow_if_process_ended();
    report_write_failure(event_writer, LostWrite::appended_line);
  }
}

std::optional<long long> TankCycleAccounting::cycle_started_ts() const { return tank_cycle_started_ts(state_); }

bool TankCycleAccounting::capture_started() const {
  const std::lock_guard lock(mutex_);
  return state_.capture_started;
}

int TankCycleAccounting::cycle_id() const {
  const std::lock_guard lock(mutex_);
  return tank_cycle_id(state_);
}

std::string TankCycleAccounting::_cycle_learning_key() const {
  const std::lock_guard lock(mutex_);
  return tank_cycle_learning_key(state_);
}

bool TankCycleAccounting::current_cycle_has_confirmed_full() const {
  const std::lock_guard lock(mutex_);
  if (!capture_started()) {
    return false;
  }
  // Comparing keys instead of keeping a flag means that a full report stored for an earlier cycle
  // does not count for the running one.
  return state_.last_full_cycle_key() == _cycle_learning_key();
}

std::string TankCycleAccounting::_raw_cycle_path(std::optional<long long> id, std::optional<long long> started) const {
  const std::lock_guard lock(mutex_);
  const long long cycle = id ? *id : cycle_id();
  // Number and start time fall back separately, and a missing start becomes 0: cycle 3 without a
  // start gives "cycle_3_0.jsonl". The start time in the name keeps files apart when the numbering
  // begins again after a migration.
  const long long start = started ? *started : cycle_started_ts().value_or(0);
  return paths_.raw + "/cycle_" + std::to_string(cycle) + "_" + std::to_string(start) + ".jsonl";
}

void TankCycleAccounting::messanker_setzen(Json anchor) {
  state_.active_measurement_anchor = std::move(anchor);
  save();
}

void TankCycleAccounting::messanker_der_messung_aufheben(const std::string& measurement_id) {
  // Matched by id, so that excluding an older reading leaves the present anchor alone and causes
  // no write.
  if (state_.active_measurement_anchor && tank_measurement_id(*state_.active_measurement_anchor) == measurement_id) {
    state_.active_measurement_anchor.reset();
    save();
  }
}

Json TankCycleAccounting::state() const {
  const std::lock_guard lock(mutex_);
  return tank_state_json(state_);
}

TrackerMemory TankCycleAccounting::memory() const {
  const std::lock_guard lock(mutex_);
  return mem_;
}

void TankCycleAccounting::_recover_current_cycle_context() {
  const std::lock_guard lock(mutex_);
  // Nothing to recover once the context is known: `open` has already copied a saved flag into the
  // memory, and the file need not be read.
  if (!capture_started() || mem_._moisture_seen_in_cycle || state_.cycle_moisture_context) {
    return;
  }
  try {
    const std::optional<std::string> text = read_file_text(_raw_cycle_path(), nullptr, raw_file_read_cap);
    if (!text) {
      return;
    }
    for (const std::string& line : split_lines(*text)) {
      Json row;
      try {
        // A line that does not parse, such as one cut off by a power loss, is passed over so that
        // the lines after it still count.
        row = parse_json(line);
      } catch (const std::exception&) {
        continue;
      }
      // Only a JSON true counts; a missing member reads as false, and a number 1 is not equal to
      // true.
      if (row.is_object() && row.value("moisture_entry", Json(false)) == Json(true)) {
        // Both flags are needed: the one in memory marks the class keys of coming minutes, the one
        // in the state survives the next restart. One hit is enough, so the search ends here.
        mem_._moisture_seen_in_cycle = true;
        state_.cycle_moisture_context = true;
        save();
        return;
      }
    }
  } catch (const std::exception&) {
    rethrow_if_process_ended();
    // Without the file the cycle goes on without its context, as before the restart.
  }
}

void TankCycleAccounting::add_minute(double delta_score, bool is_on, bool is_compressing, bool moisture_entry,
                                  double abs_humidity_gm3, double temp_c, std::optional<int> power_w) {
  // In maintenance mode the minute is dropped whole, with neither a raw line nor a score.
  if (tankmessung_wartungsmodus.load()) {
    return;
  }
  const std::lock_guard lock(mutex_);
  // Each file step of a minute is logged when it fails and the minute goes on, so that a full card
  // neither loses the counted score nor reaches the minute loop's restart.
  run_logged([&] {
    add_scaled(delta_score, 60, is_on, is_compressing, moisture_entry, abs_humidity_gm3, temp_c, power_w);
  });
}

void TankCycleAccounting::add_scaled(double d, int s, bool is_on, bool is_compressing, bool moisture_entry,
                                  double abs_humidity_gm3, double temp_c, std::optional<int> power_w) {
  const std::lock_guard lock(mutex_);
  if (!capture_started() || s <= 0) {
    return;
  }
  // Called for minutes with the device off too, since such a minute is what closes a running
  // humidity measurement.
  _track_delta_cycle(is_on, abs_humidity_gm3, temp_c, moisture_entry);
  const long long now = _utc_ts();
  // `_last_off_ts` holds the first off minute of a pause, so the whole pause is measured when the
  // device comes back on. A long one discards the old rate; a short one lets the average go on.
  // The mark is cleared in both cases.
  if (mem_._last_off_ts && is_on) {
    if (now - *mem_._last_off_ts >= tuning_.eta_reset_after_off_s) {
      _reset_eta_buffer();
    }
    mem_._last_off_ts.reset();
  }
  if (!finite(d)) {
    attach_verboselog("[Tank-Tracker]: ungueltiges Minuteninkrement " + float_text(d) + " als 0 gezaehlt");
  }
  // Written this way round so that NaN gives 0: std::max(d, 0.0) would pass it into the score.
  const double r = is_on && finite(d) && d > 0 ? d : 0.0;
  // `d` is a rate per minute, scaled to the span of `s` seconds. A rate of 2.0 over 30 s adds 1.0
  // raw; with a factor of 1.1 that is 1.1 corrected.
  const double raw_increment = r * s / 60;
  const auto [class_key, f] =
      _record_raw_sample(raw_increment, s, is_on, is_compressing, moisture_entry, abs_humidity_gm3, temp_c, power_w);
  // An off minute has its raw line by now, with an increment of 0, but adds neither score nor
  // elapsed time and leaves the rate average unchanged.
  if (!is_on) {
    if (!mem_._last_off_ts) {
      mem_._last_off_ts = now;
    }
    return;
  }
  mem_.score_accum_ram += raw_increment;
  mem_.corrected_score_ram += raw_increment * f;
  mem_._elapsed_wall_s_ram += s;
  // The average works on the rate per minute and not on the scaled increment, so that `s` does not
  // distort it.
  const double c = r * f;
  // After a reset the first rate is taken as it is, because averaging from 0 would take many
  // minutes to climb. Later ones are smoothed: an average of 2.0 and a new rate of 3.0 give 0.08 *
  // 3.0 + 0.92 * 2.0 = 2.08.
  mem_._eta_rate_ema =
      mem_._eta_rate_ema <= 0 ? c : eta_rate_ema_alpha * c + (1 - eta_rate_ema_alpha) * mem_._eta_rate_ema;
  mem_._recent_eta_samples.emplace_back(mem_._eta_rate_ema * s / 60, static_cast<double>(s));
  // A negative buffer size is raised to 0 before the cast; as a size_t it would become huge and
  // the buffer would never be trimmed.
  while (mem_._recent_eta_samples.size() > static_cast<std::size_t>(std::max(tuning_.delta_buffer_size, 0))) {
    mem_._recent_eta_samples.pop_front();
  }
}

// Builds the key under which the library looks up a factor. With bin widths of 2 and 1, a
// compressor minute at 21.3 degrees and 8.7 g/m3 with falling humidity and no moisture gives
// "compressor|t20.0|ah8.0|falling|m0". Changing the format or the widths makes keys that no longer
// match the entries of a library already fitted.
std::pair<std::string, std::optional<double>> TankCycleAccounting::_condition_class_key(
    double temp_c, double abs_humidity_gm3, bool is_on, bool is_compressing, bool moisture_entry) const {
  const std::lock_guard lock(mutex_);
  std::optional<double> change;
  // Without a finite reading now and one before it there is no change, and the trend is "unknown"
  // and not "stable".
  if (finite(abs_humidity_gm3) && mem_._raw_prev_ah) {
    change = abs_humidity_gm3 - *mem_._raw_prev_ah;
  }
  const std::string mode = !is_on ? "off" : is_compressing ? "compressor" : "fan";
  const double threshold = tuning_.learning_trend_threshold_gm3;
  // The comparisons are strict, so a change of exactly the threshold in either direction still
  // counts as stable.
  const std::string trend = !change                ? "unknown"
                            : *change > threshold  ? "rising"
                            : *change < -threshold ? "falling"
                                                   : "stable";
  // The flag sticks: after one moisture entry the later minutes of the cycle are m1 as well, until
  // `start_next_cycle` clears it.
  const std::string flag = moisture_entry || mem_._moisture_seen_in_cycle ? "m1" : "m0";
  // A reading that is not finite fits no bin, so these minutes share one class per mode, trend and
  // flag.
  if (!finite(temp_c) || !finite(abs_humidity_gm3)) {
    return {mode + "|unknown|" + trend + "|" + flag, change};
  }
  // The lower bound keeps a width of 0 or less from the tuning out of the division in `bin_text`.
  const double t_width = std::max(tuning_.learning_temp_bin_c, 0.1);
  const double ah_width = std::max(tuning_.learning_ah_bin_gm3, 0.1);
  return {mode + "|t" + bin_text(temp_c, t_width) + "|ah" + bin_text(abs_humidity_gm3, ah_width) + "|" + trend + "|" +
              flag,
          change};
}

double TankCycleAccounting::_factor_for_class(const std::string& class_key) const {
  const std::lock_guard lock(mutex_);
  Json entry = Json::object();
  const auto classes = learning_.active_library().find("classes");
  if (classes != learning_.active_library().end() && classes->is_object()) {
    const auto it = classes->find(class_key);
    if (it != classes->end() && it->is_object()) {
      entry = *it;
    }
  }
  double factor = number_or(entry, "factor", 1.0);
  // A factor of 0 is read as no correction, as if the entry had none.
  if (factor == 0.0) {
    factor = 1.0;
  }
  const double confidence = clamp(number_or(entry, "confidence", 0.0), 0.0, 1.0);
  // Confidence pulls the factor towards 1: a factor of 1.2 at confidence 0.5 acts as 1.1. An
  // unknown class has confidence 0 and gives 1. The limits are applied last, so they hold for
  // every result.
  return clamp(1 + confidence * (factor - 1), tuning_.learning_factor_min, tuning_.learning_factor_max);
}

std::pair<std::string, double> TankCycleAccounting::_record_raw_sample(double raw_increment, int dt_s, bool is_on,
                                                                       bool is_compressing, bool moisture_entry,
                                                                       double abs_humidity_gm3, double temp_c,
                                                                       std::optional<int> power_w) {
  // The key must be formed before `_raw_prev_ah` is replaced below, or each minute would be
  // compared with itself and the change would be 0.
  const auto [class_key, change] = _condition_class_key(temp_c, abs_humidity_gm3, is_on, is_compressing, moisture_entry);
  const double f = _factor_for_class(class_key);
  Json line = Json::object();
  line["schema_version"] = 1;
  line["ts"] = _utc_ts();
  line["cycle_id"] = cycle_id();
  line["cycle_started_ts"] = optional_json(cycle_started_ts());
  line["dt_s"] = dt_s;
  line["temp_c"] = temp_c;
  line["abs_humidity_gm3"] = abs_humidity_gm3;
  line["abs_humidity_delta_gm3"] = optional_json(change);
  line["power_w"] = power_w ? Json(*power_w) : Json(nullptr);
  line["is_on"] = is_on;
  line["is_compressing"] = is_compressing;
  line["moisture_entry"] = moisture_entry;
  line["class_key"] = class_key;
  line["raw_increment"] = raw_increment;
  // The factor in force at this minute is kept beside the uncorrected increment, so that a later
  // fit can start from the raw value.
  line["display_factor"] = f;
  const auto version = learning_.active_library().find("model_version");
  line["model_version"] = version != learning_.active_library().end() ? *version : Json(nullptr);
  // A line for every minute the dehumidifier runs: a full card is told once, not at every minute.
  // The lines of those minutes are lost; the score in memory goes on.
  try {
    _append_jsonl(_raw_cycle_path(), line);
    write_succeeded(raw_minute_writer);
  } catch (...) {
    rethrow_if_process_ended();
    report_write_failure(raw_minute_writer, LostWrite::appended_line);
  }
  // Done even when the line could not be written. An invalid reading leaves the last valid one in
  // place, so the next valid minute is compared across the gap.
  if (finite(abs_humidity_gm3)) {
    mem_._raw_prev_ah = abs_humidity_gm3;
  }
  return {class_key, f};
}

void TankCycleAccounting::_track_delta_cycle(bool is_on, double ah, double temp_c, bool moisture_entry) {
  const std::lock_guard lock(mutex_);
  // Any minute of the cycle carries the moisture context, also one with the dehumidifier off:
  // the class keys, the aggregation and the recovery at start-up all count it.
  if (moisture_entry && !mem_._moisture_seen_in_cycle) {
    // Saved at once and not at the next checkpoint, so that a crash in between does not lose the
    // context. The condition limits this to one save per cycle.
    mem_._moisture_seen_in_cycle = true;
    state_.cycle_moisture_context = true;
    run_logged([&] { save(); });
  }
  if (!is_on) {
    if (mem_._delta_cycle_active) {
      _finalize_delta_cycle("relay_off");
    }
    return;
  }
  if (!mem_._delta_cycle_active) {
    _reset_delta_cycle();
    mem_._delta_cycle_active = true;
  }
  ++mem_._delta_cycle_minutes;
  // A dirty run goes on to its end but is not accepted there. The set names each reason once,
  // however many minutes gave it.
  auto dirty = [&](const char* reason) {
    mem_._delta_cycle_dirty = true;
    mem_._delta_dirty_reasons.insert(reason);
  };
  if (moisture_entry) {
    dirty("moisture_entry");
  }
  // Returns before the windows and the previous values are touched, so that NaN reaches neither
  // the medians nor the next jump comparison.
  if (!finite(ah)) {
    dirty("invalid_abs_humidity");
    return;
  }
  if (mem_._delta_prev_ah && std::fabs(ah - *mem_._delta_prev_ah) > tuning_.delta_max_ah_jump_gm3) {
    dirty("abs_humidity_jump");
  }
  if (finite(temp_c) && mem_._delta_prev_temp && std::fabs(temp_c - *mem_._delta_prev_temp) > tuning_.delta_max_temp_jump_c) {
    dirty("temperature_jump");
  }
  // `_finalize_delta_cycle` computes the same width and demands windows of exactly this size; the
  // two expressions must stay alike.
  const auto w = static_cast<std::size_t>(std::max(tuning_.delta_window_minutes, 3));
  // The start window keeps the first `w` readings and then stays fixed, while the end window
  // slides and holds the latest `w`.
  if (mem_._delta_start_ah.size() < w) {
    mem_._delta_start_ah.push_back(ah);
  }
  mem_._delta_end_ah.push_back(ah);
  if (mem_._delta_end_ah.size() > w) {
    mem_._delta_end_ah.erase(mem_._delta_end_ah.begin());
  }
  mem_._delta_prev_ah = ah;
  // An invalid temperature does not make the run dirty; it only clears the previous value, so the
  // next minute has nothing to be compared with.
  mem_._delta_prev_temp = finite(temp_c) ? std::optional<double>(temp_c) : std::nullopt;
}

void TankCycleAccounting::_finalize_delta_cycle(const std::string& reason) {
  const std::lock_guard lock(mutex_);
  // Without an open run there is neither a score nor an event, so a second call for the same stop
  // changes nothing.
  if (!mem_._delta_cycle_active) {
    return;
  }
  const auto w = static_cast<std::size_t>(std::max(tuning_.delta_window_minutes, 3));
  // A run counts only when it is clean, long enough and both windows are full. Full windows hold
  // at least three readings, which is what the dereferenced medians below depend on.
  const bool accepted = !mem_._delta_cycle_dirty && mem_._delta_cycle_minutes >= tuning_.delta_min_cycle_minutes &&
                        mem_._delta_start_ah.size() == w && mem_._delta_end_ah.size() == w;
  const std::optional<double> start = _median(mem_._delta_start_ah);
  const std::optional<double> end = _median(mem_._delta_end_ah);
  double delta = 0.0;
  if (accepted) {
    // With a width of 3, readings of 9.0, 8.8, 8.9, 8.5, 8.0, 7.9 and 8.1 have the medians 8.9 at
    // the start and 8.0 at the end, a drop of 0.9. A rise counts as 0, and one run cannot add more
    // than the cap.
    delta = clamp(*start - *end, 0.0, tuning_.delta_max_per_cycle_gm3);
    mem_.delta_score_ram += delta;
  }
  Json context = Json::object();
  context["reason"] = reason;
  // Rejected runs are logged too, with a delta of 0 and their reasons. A run that was merely too
  // short has no reasons, and the minutes show why.
  context["accepted"] = accepted;
  context["minutes"] = mem_._delta_cycle_minutes;
  context["start_ah_median"] = optional_json(start);
  context["end_ah_median"] = optional_json(end);
  context["delta_gm3"] = delta;
  context["dirty_reasons"] = Json(std::vector<std::string>(mem_._delta_dirty_reasons.begin(), mem_._delta_dirty_reasons.end()));
  // Cleared before the append: a failed event must not keep a closed run going.
  _reset_delta_cycle();
  event({{"type", "dehu_cycle_delta"}, {"cycle_id", cycle_id()}, {"context", context}});
}

void TankCycleAccounting::_reset_delta_cycle() {
  const std::lock_guard lock(mutex_);
  mem_._delta_cycle_active = false;
  mem_._delta_cycle_dirty = false;
  mem_._delta_cycle_minutes = 0;
  mem_._delta_start_ah.clear();
  mem_._delta_end_ah.clear();
  mem_._delta_prev_ah.reset();
  mem_._delta_prev_temp.reset();
  mem_._delta_dirty_reasons.clear();
}

void TankCycleAccounting::_reset_eta_buffer() {
  const std::lock_guard lock(mutex_);
  mem_._recent_eta_samples.clear();
  mem_._eta_rate_ema = 0.0;
  // Changed in the state's record only; the next save brings it into the file.
  state_.set_eta_rate_ema(0.0);
}

void TankCycleAccounting::_checkpoint(long long ts, const std::string& event_type, const std::string& reason) {
  const std::lock_guard lock(mutex_);
  if (!capture_started()) {
    return;
  }
  // Moved into the state before the save: a save that fails keeps them there for the next one.
  auto move = [&](double& ram, StoredNumber<double>& persisted) {
    // The RAM part is zeroed as soon as it is added, so the total of RAM and state stays the same
    // and nothing is counted twice.
    if (ram != 0.0) {
      persisted = persisted.get() + ram;
      ram = 0.0;
    }
  };
  move(mem_.score_accum_ram, state_.score_accum_persisted);
  move(mem_.corrected_score_ram, state_.corrected_score_persisted);
  move(mem_.delta_score_ram, state_.delta_score_persisted);
  if (mem_._elapsed_wall_s_ram != 0) {
    const long long persisted = state_.elapsed_wall_s_persisted() ? state_.elapsed_wall_s_persisted()->get() : 0;
    state_.set_elapsed_wall_s_persisted(persisted + mem_._elapsed_wall_s_ram);
    mem_._elapsed_wall_s_ram = 0;
  }
  state_.set_eta_rate_ema(mem_._eta_rate_ema);
  state_.last_ts = ts;
  save();
  event({{"type", event_type},
         {"cycle_id", cycle_id()},
         {"score_persisted", stored_number_json(state_.score_accum_persisted)},
         {"corrected_score_persisted", stored_number_json(state_.corrected_score_persisted)},
         {"delta_score_persisted", stored_number_json(state_.delta_score_persisted)},
         {"reason", reason}});
  // Moves on even when the write failed, since `save` does not throw. The next attempt then comes
  // after a full interval, not at every minute.
  mem_.last_persist_ts = ts;
}

void TankCycleAccounting::maybe_checkpoint(double interval_s, std::optional<long long> ts) {
  const std::lock_guard lock(mutex_);
  if (!capture_started()) {
    return;
  }
  const long long now = ts ? *ts : _utc_ts();
  // A clock that stepped back (a Pi without real-time clock, an NTP correction) would otherwise
  // hold every checkpoint off until the old time came again, while the RAM part grows.
  const bool due = !mem_.last_persist_ts || now - *mem_.last_persist_ts >= interval_s || now < *mem_.last_persist_ts;
  // Also due when nothing was persisted before. An interval of 300 s gives the reason
  // "interval_300s".
  if (due) {
    run_logged([&] { _checkpoint(now, "checkpoint", "interval_" + interval_text(interval_s) + "s"); });
  }
}

bool TankCycleAccounting::rotate_events_if_needed(std::optional<double> max_size_mb) {
  const std::lock_guard lock(mutex_);
  const double limit = max_size_mb.value_or(tuning_.rotate_max_size_mb) * mib;
  struct stat st{};
  // A missing log has nothing to rotate. A log of exactly the limit is rotated: with 5 MB that is
  // 5242880 bytes.
  if (::stat(paths_.events.c_str(), &st) != 0 || static_cast<double>(st.st_size) < limit) {
    return false;
  }
  const LocalTime t = platform().clock.local(platform().clock.wall());
  const std::string target = paths_.base + "/events_" + std::to_string(t.year) + two_digits(t.month) +
                             two_digits(t.day) + "_" + two_digits(t.hour) + two_digits(t.minute) +
                             two_digits(t.second) + ".jsonl";
  if (const int err = platform().fs.rename(paths_.events, target); err != 0) {
    // Only the start rotates: a full or read-only card must not cost the tracker for the run. The
    // log grows on until a later start's rename succeeds.
    try {
      // Thrown and caught on the spot, so that `attach_exception` runs while an exception is being
      // handled.
      throw Error("Ereignisprotokoll " + paths_.events + " nicht umbenannt: " + std::strerror(err));
    } catch (const Error&) {
      attach_exception();
    }
    return false;
  }
  return true;
}

void TankCycleAccounting::prepare_cycle_change() {
  const std::lock_guard lock(mutex_);
  // A library published by the validation applies to the next cycle.
  learning_.aktive_bibliothek_neu_laden();
  // The first minute of the new cycle then has the trend "unknown" and is not compared with the
  // last reading before the emptying.
  mem_._raw_prev_ah.reset();
  // A run still open is dropped without score or event; to count it, `_finalize_delta_cycle` has
  // to be called before this.
  _reset_delta_cycle();
}

void TankCycleAccounting::start_next_cycle(long long ts) {
  const std::lock_guard lock(mutex_);
  if (!capture_started()) {
    state_.capture_started = true;
    state_.cycle_id = 1;
  } else {
    // In long long: the load lets a stored number up to just below the largest int pass.
    state_.cycle_id = static_cast<long long>(cycle_id()) + 1;
  }
  // From here the finished cycle's sums are gone, so a caller must have used or logged them
  // before.
  state_.score_accum_persisted = 0.0;
  state_.corrected_score_persisted = 0.0;
  state_.delta_score_persisted = 0.0;
  state_.last_ts = ts;
  // The start time is part of the raw file's name, so the next minute opens a new file.
  state_.set_cycle_started_ts(ts);
  state_.set_elapsed_wall_s_persisted(0);
  state_.active_measurement_anchor.reset();
  state_.cycle_moisture_context = false;
  mem_._moisture_seen_in_cycle = false;
  mem_._elapsed_wall_s_ram = 0;
  _reset_eta_buffer();
  // The RAM parts must go together with the persisted ones, or the next checkpoint would add
  // minutes of the old cycle to the new one.
  mem_.score_accum_ram = 0.0;
  mem_.corrected_score_ram = 0.0;
  mem_.delta_score_ram = 0.0;
  // The new cycle's first checkpoint is due one interval after its start, not after the last save
  // of the old one.
  mem_.last_persist_ts = ts;
  mem_._eta_last_minutes.reset();
  mem_._eta_last_ts.reset();
  // One save after all the changes, so that the file does not get a new cycle number with the old
  // cycle's scores.
  save();
}

}  // namespace damvex
