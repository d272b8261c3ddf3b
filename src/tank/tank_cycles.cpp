// The tank reports of the minute pass, the button and `set_relais`: cycles begin and end, a full
// report waits for the next emptying, which validates it against the learnt full reference and
// recalibrates that reference after consistent rejections; a full reset wipes the tank data.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"
#include "tank/class_learning.hpp"
#include "tank/cycle_accounting.hpp"
#include "tank/fill_display.hpp"
#include "tank/log_values.hpp"
#include "tank/manual_measurements.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

namespace {

using Json = nlohmann::ordered_json;

// A stop must not hang behind a main thread that holds the tracker (a class-analysis rebuild).
constexpr double switch_off_lock_wait_s = 5.0;
// With 5 kept, a sixth rejected score pushes out the oldest, so the consistency check of
// `_accept_full_score` judges the latest five at most.
constexpr std::size_t rejected_window_max = 5;
constexpr std::size_t training_decisions_max = 200;

// A missing key, a null, a text or a boolean gives the fallback instead of an exception, so one
// odd entry in the stored state cannot stop the caller.
double number_value(const Json& object, const char* key, double fallback = 0.0) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() && !it->is_boolean() ? it->get<double>() : fallback;
}

Json optional_number(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }

// `base` with the members of `over` laid over it, a later member replacing an earlier one.
Json laid_over(Json base, const Json& over) {
  if (over.is_object()) {
    for (const auto& [k, v] : over.items()) {
      base[k] = v;
    }
  }
  return base;
}

Json as_object(const TankContext& context) { return context.is_object() ? context : Json::object(); }

// The window under `key` (sanitised, newest 200) with `value` appended, of which the last `max`
// remain; stored and returned.
const std::vector<double>& append_to_window(std::vector<double>& window, double value, int max) {
  window = _sanitize_float_list(window, 200);
  window.push_back(value);
  // A `max` of 0 or less is raised to 1, so the value just appended survives and the median has
  // something to work on. With `max` 3, the window {10, 11, 12} and the value 13 leave {11, 12,
  // 13}.
  const auto keep = static_cast<std::size_t>(std::max(max, 1));
  if (window.size() > keep) {
    window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(keep));
  }
  return window;
}

// The median comes from the capped window, while the count goes on rising past the window's size
// until a recalibration or reset sets it to 0. Saving is left to the caller.
void add_delta_reference(TankState& state, double d, int max) {
  state.delta_full_ref_median = _median(append_to_window(state.delta_full_scores_window, d, max));
  state.delta_full_ref_valid_count = state.delta_full_ref_valid_count.get() + 1;
}

// Zero and negative values count as no reference at all, so the callers neither divide by one nor
// measure a deviation against it.
std::optional<double> positive_value(const std::optional<double>& v) {
  return v && *v > 0 ? v : std::nullopt;
}

// Throwing here ends `reset_all` before it replaces the state: what was deleted up to then is
// gone, but the tracker keeps its cycle and references in memory.
void removal_checked(const CommandResult& r, const std::string& path) {
  if (r.rc != 0) {
    throw Error("Tankdaten " + path + " nicht geloescht: " + r.err);
  }
}

}  // namespace

// False means just that the lock was not to be had in time. A report before the capture began
// returns true, and so does a checkpoint whose failure was logged.
bool TankCycleAccounting::on_dehumidifier_off(std::optional<double> ts, const std::string& reason) {
  if (!mutex_.try_lock_for(switch_off_lock_wait_s)) {
    attach_verboselog("[Tank-Tracker]: Tracker belegt, Ausschalt-Checkpoint uebersprungen");
    return false;
  }
  // The timed attempt above already holds the mutex; adopting it leaves the release to the guard
  // on every way out, the exceptional one included.
  const std::lock_guard lock(mutex_, std::adopt_lock);
  // The pin is low already; a full card must not turn the switch-off into a failure.
  try {
    if (!capture_started()) {
      return true;
    }
    // The caller's own time wins over the clock and is cut to whole seconds: 1700.9 becomes 1700.
    const long long at = ts ? static_cast<long long>(*ts) : _utc_ts();
    _finalize_delta_cycle(reason);
    mem_._last_off_ts = at;
    _checkpoint(at, "dehu_off", reason);
  } catch (...) {
    rethrow_if_process_ended();
    attach_exception();
  }
  return true;
}

// Freezes the scores of this moment in a pending cycle and leaves the full reference alone;
// whether they may train it is decided by `_validate_pending_full` at the emptying. A partial
// emptying by hand discards them instead.
void TankCycleAccounting::on_tank_full(const TankContext& context) {
  const std::lock_guard lock(mutex_);
  if (tankmessung_wartungsmodus.load()) {
    attach_verboselog("[Tank-Messung]: Tank-voll-Erkennung im Wartungsmodus unterdrueckt");
    return;
  }
  if (!capture_started()) {
    return;
  }
  const long long ts = _utc_ts();
  const std::string key = _cycle_learning_key();
  // A repeated report for the same cycle records nothing new; it merely asks for the analysis
  // again while the cycle is pending. The key outlives the pending record, so a cycle already
  // judged is not recorded as full a second time.
  if (state_.last_full_cycle_key() == key) {
    if (state_.pending_full_cycle) {
      learning_._start_class_analysis(key, cycle_id(), cycle_started_ts().value_or(0),
                                      state_.pending_full_cycle->full_ts().value_or(ts));
    }
    return;
  }
  _finalize_delta_cycle("tank_full");
  const double full_score = display_.current_score();
  const double corrected = display_.current_corrected_score();
  const double delta = display_.current_delta_score();
  const Json caller = as_object(context);
  const auto reason = caller.find("full_detect_reason");
  const Json detect_reason = reason != caller.end() ? *reason : Json("unknown");

  // The key and the pending record are set together and saved before the event, the checkpoint and
  // the analysis, so these work on a cycle that already counts as reported.
  state_.set_last_full_cycle_key(key);
  state_.pending_full_cycle = PendingFullCycle({.cycle_key = key,
                                                .cycle_id = cycle_id(),
                                                .cycle_started_ts = cycle_started_ts().value_or(0),
                                                .full_ts = ts,
                                                .full_score = full_score,
                                                .corrected_full_score = corrected,
                                                .delta_full_score = delta,
                                                .full_detect_reason = detect_reason,
                                                .context = caller});
  save();

  const auto version = learning_.active_library().find("model_version");
  Json ctx = caller;
  ctx["moisture_seen_in_cycle"] = mem_._moisture_seen_in_cycle;
  ctx["runtime_score_undamped"] = true;
  ctx["active_model_version"] = version != learning_.active_library().end() ? *version : Json(nullptr);
  // `accepted_for_ref` stays null because acceptance is not known yet; the emptying writes the
  // verdict as an event of its own, `tank_full_validated`.
  event({{"type", "tank_full"},
         {"cycle_id", cycle_id()},
         {"cycle_key", key},
         {"full_score", full_score},
         {"corrected_full_score", corrected},
         {"delta_full_score", delta},
         {"accepted_for_ref", nullptr},
         {"validation_status", "pending_validation"},
         {"algo_version", state_.algo_version},
         {"algo_params", state_.algo_params},
         {"context", ctx}});
  _checkpoint(ts, "tank_full_checkpoint", "tank_full_pending_validation");
  learning_._start_class_analysis(key, cycle_id(), cycle_started_ts().value_or(0), ts);
}

// Judges the pending full report first, while the old cycle is still the running one, then
// prepares the change, writes the event and starts the next cycle. The verdict travels in the
// event's context under `validation`.
void TankCycleAccounting::on_tank_emptied(const TankContext& context) {
  const std::lock_guard lock(mutex_);
  const long long ts = _utc_ts();
  const Json caller = as_object(context);
  Json validation = Json{{"found", false}, {"training_eligible", false}};
  if (capture_started()) {
    validation = _validate_pending_full(caller, ts);
  }
  prepare_cycle_change();
  // With no cycle running there is nothing to end: this emptying opens the first one and is logged
  // as `capture_started` instead of `tank_emptied`.
  if (!capture_started()) {
    start_next_cycle(ts);
    event({{"type", "capture_started"}, {"cycle_id", 1}, {"context", caller}});
    return;
  }
  Json ctx = caller;
  ctx["validation"] = validation;
  // Must come before `start_next_cycle`, while the id and both scores still belong to the cycle
  // that ends here.
  event({{"type", "tank_emptied"},
         {"cycle_id", cycle_id()},
         {"score_before_reset", display_.current_score()},
         {"delta_score_before_reset", display_.current_delta_score()},
         {"context", ctx}});
  start_next_cycle(ts);
}

// Differs from `on_tank_emptied` in that a pending full report is discarded as unfit for training
// instead of validated, so neither the references nor the rejection streak move. The scores are
// logged as discarded.
void TankCycleAccounting::on_tank_manually_emptied(const TankContext& context) {
  const std::lock_guard lock(mutex_);
  const long long ts = _utc_ts();
  const Json caller = as_object(context);
  const std::string key = _cycle_learning_key();
  const bool discarded = _discard_pending_full("manual_partial_empty", caller, ts);
  // `_discard_pending_full` waits for the pending cycle's analysis, and does so just when there is
  // one; this wait covers the running cycle's key in either case, before the cycle changes.
  learning_._wait_for_cycle_analysis(key);
  prepare_cycle_change();
  if (!capture_started()) {
    start_next_cycle(ts);
    // The caller's context is laid over the default, so a `via` of its own replaces
    // `tank_manual_reset`.
    event({{"type", "capture_started"},
           {"cycle_id", 1},
           {"context", laid_over(Json{{"via", "tank_manual_reset"}}, caller)}});
    return;
  }
  Json ctx = caller;
  ctx["pending_full_discarded"] = discarded;
  event({{"type", "tank_manual_reset"},
         {"cycle_id", cycle_id()},
         {"score_discarded", display_.current_score()},
         {"delta_score_discarded", display_.current_delta_score()},
         {"context", ctx}});
  start_next_cycle(ts);
}

// A score outside the hard capacity limits is refused at once; otherwise `_accept_full_score`
// compares it with the learnt median. The verdict is stored as the cycle's training decision, the
// analysis is waited for and applied, and the pending record is cleared last. The returned object
// goes into the caller's `tank_emptied` event.
Json TankCycleAccounting::_validate_pending_full(const TankContext& context, long long ts) {
  // The callers hold this mutex already, and the helpers below lock it once more, so it has to
  // stay a mutex that one thread may lock repeatedly.
  const std::lock_guard lock(mutex_);
  if (!state_.pending_full_cycle) {
    return Json{{"found", false}, {"training_eligible", false}};
  }
  // A copy, because the event at the end still reads the detection reason after the stored record
  // has been reset.
  const PendingFullCycle pending = *state_.pending_full_cycle;
  // A stored record may lack members: key and id then fall back to the running cycle, and the
  // scores to 0, which is not accepted below.
  const std::string key = pending.cycle_key().value_or(_cycle_learning_key());
  const long long id = pending.cycle_id().value_or(cycle_id());
  const double full_score = pending.full_score().value_or(0.0);
  const double delta_score = pending.delta_full_score().value_or(0.0);
  learning_._start_class_analysis(key, id, pending.cycle_started_ts().value_or(0), pending.full_ts().value_or(ts));

  // The first source that yields a value wins: the learnt median, then the manually measured
  // capacity, then the active library's. The library's value is taken as it stands; the test
  // before the division keeps out zero and negative ones.
  std::optional<double> reference = positive_value(state_.full_ref_median.get());
  if (!reference) {
    reference = tank_manual_capacity_score(paths_);
    if (reference && *reference <= 0) {
      reference.reset();
    }
  }
  if (!reference) {
    const auto capacity = learning_.active_library().find("capacity_raw_score");
    if (capacity != learning_.active_library().end() && capacity->is_number()) {
      reference = capacity->get<double>();
    }
  }
  std::optional<double> ratio;
  bool hard_rejected = false;
  // Without a usable reference the ratio stays empty and nothing is hard-rejected, so a young
  // tracker can still learn its first full score.
  if (reference && *reference > 0 && full_score > 0) {
    ratio = full_score / *reference;
    // A reference of 1000 and a score of 400 give 0.4, which a hard minimum of 0.5 would reject. A
    // ratio exactly on either limit passes.
    hard_rejected = *ratio < tuning_.training_hard_min_capacity_ratio || *ratio > tuning_.training_hard_max_capacity_ratio;
  }
  bool accepted = false;
  std::string reason;
  if (hard_rejected) {
    reason = "partial_or_implausible_capacity";
    // A hard-rejected score does not join the rejected ones and even ends their run, so partly
    // filled tanks cannot add up to a recalibration.
    _reset_rejection_tracking();
  } else {
    bool recalibrated = false;
    if (full_score > 0) {
      std::tie(accepted, recalibrated) = _accept_full_score(full_score);
    }
    reason = accepted ? "validated_complete" : "implausible_full_score";
    // After a recalibration the window already consists of this very score, and
    // `_update_full_reference` would count it twice. Only the delta reference, which the
    // recalibration emptied, still takes its first value.
    if (accepted && !recalibrated) {
      _update_full_reference(full_score, delta_score);
    } else if (accepted && delta_score > 0) {
      add_delta_reference(state_, delta_score, tuning_.ref_window_max_events);
      save();
    }
  }
  // Stored before the wait and the publishing, so the decision already stands under the cycle's
  // key when the staged analysis is applied.
  _set_training_decision(key, accepted, reason, ts, as_object(context));
  learning_._wait_for_cycle_analysis(key);
  const bool published = learning_._apply_staged_analysis_decision(key, id);
  // Cleared after the analysis has been applied: if one of the calls above throws, the cycle stays
  // pending.
  state_.pending_full_cycle.reset();
  save();
  event({{"type", "tank_full_validated"},
         {"cycle_id", id},
         {"cycle_key", key},
         {"full_score", full_score},
         {"training_eligible", accepted},
         {"context",
          {{"validation_reason", reason},
           {"analysis_published", published},
           {"reference_capacity_score", optional_number(reference)},
           {"capacity_ratio", optional_number(ratio)},
           {"full_detect_reason", pending.full_detect_reason()},
           {"empty_detect_context", as_object(context)}}}});
  attach_verboselog("[Tank-Validierung]: cycle=" + tank_log_value(Json(id)) + " cycle_key=" + key +
                    " score=" + tank_log_value(Json(full_score), 3) + " training=" + tank_log_value(Json(accepted)) +
                    " grund=" + reason);
  return Json{{"found", true}, {"training_eligible", accepted}, {"published", published}, {"cycle_key", key}};
}

// Returns whether the score is accepted and whether accepting it recalibrated the reference. The
// first full score has nothing to be compared with and is accepted as it is; a later one must lie
// near the median or close a consistent run of rejections.
std::pair<bool, bool> TankCycleAccounting::_accept_full_score(double s) {
  const std::lock_guard lock(mutex_);
  const std::vector<double> window = _sanitize_float_list(state_.full_scores_window, 200);
  const std::optional<double> median = positive_value(state_.full_ref_median.get());
  if (window.empty() || !median) {
    _reset_rejection_tracking();
    return {true, false};
  }
  // The limits belong to the accepted range: with a median of 1000 and a ratio of 0.25, scores
  // from 750 to 1250 pass.
  if (std::fabs(s - *median) <= *median * tuning_.max_deviation_ratio) {
    _reset_rejection_tracking();
    return {true, false};
  }
  const long long streak = state_.rejected_streak.get() + 1;
  std::vector<double> rejected = _sanitize_float_list(state_.rejected_scores_window, 50);
  rejected.push_back(s);
  if (rejected.size() > rejected_window_max) {
    rejected.erase(rejected.begin(), rejected.end() - static_cast<std::ptrdiff_t>(rejected_window_max));
  }
  state_.rejected_streak = streak;
  state_.rejected_scores_window = rejected;
  save();
  // Both conditions must hold: with a streak limit of 2, the second rejection would still wait for
  // a third score, so that the median below rests on at least three.
  if (streak < tuning_.auto_recal_reject_streak || rejected.size() < 3) {
    return {false, false};
  }
  const std::optional<double> r = _median(rejected);
  // Each kept score must lie near their common median. With a ratio of 0.05, {1290, 1300, 1320}
  // passes, as 1300 allows 65 either way; a further 1500 moves the median to 1310 and fails, being
  // 190 off.
  const bool consistent = r && *r > 0 && std::all_of(rejected.begin(), rejected.end(), [&](double x) {
                            return std::fabs(x - *r) <= *r * tuning_.auto_recal_consistency_ratio;
                          });
  // Streak and window stay as they are, so the next rejected score is tried again, once an outlier
  // has possibly left the window.
  if (!consistent) {
    return {false, false};
  }
  _auto_recalibrate_with_new_full_score(s);
  return {true, true};
}

// The full reference starts over from the newest score alone, not from the median of the rejected
// ones. The delta reference is emptied too, and `_validate_pending_full` seeds it with the same
// cycle's delta when that is positive.
void TankCycleAccounting::_auto_recalibrate_with_new_full_score(double s) {
  const std::lock_guard lock(mutex_);
  event({{"type", "auto_recalibration"},
         {"cycle_id", cycle_id()},
         {"context", {{"reason", "consistent_rejected_full_scores"}, {"new_full_score", s}}}});
  state_.full_scores_window = {s};
  state_.full_ref_median = s;
  state_.full_ref_ema = s;
  state_.full_ref_valid_count = 1;
  state_.delta_full_scores_window.clear();
  state_.delta_full_ref_median = std::nullopt;
  state_.delta_full_ref_valid_count = 0;
  state_.rejected_streak = 0;
  state_.rejected_scores_window.clear();
  save();
}

// Validation compares with the median, not with the moving average kept beside it. In {980, 1000,
// 1400} the median stays at 1000, so a single high score hardly moves the reference.
void TankCycleAccounting::_update_full_reference(double s, double d) {
  const std::lock_guard lock(mutex_);
  state_.full_ref_median = _median(append_to_window(state_.full_scores_window, s, tuning_.ref_window_max_events));
  state_.full_ref_ema = _ema_update(state_.full_ref_ema.get(), s, tuning_.ref_ema_alpha);
  state_.full_ref_valid_count = state_.full_ref_valid_count.get() + 1;
  // A delta of zero or less would pull the delta median down, so it is left out while the full
  // score still counts.
  if (d > 0) {
    add_delta_reference(state_, d, tuning_.ref_window_max_events);
  }
  save();
}

// Called for accepted and for hard-rejected scores alike, so that the streak counts only
// rejections that follow one another.
void TankCycleAccounting::_reset_rejection_tracking() {
  const std::lock_guard lock(mutex_);
  state_.rejected_streak = 0;
  state_.rejected_scores_window.clear();
  save();
}

// Takes the same path as the validation, with the decision fixed to not eligible and without
// touching references or streak. Returns false, having written nothing, when no full report is
// pending.
bool TankCycleAccounting::_discard_pending_full(const std::string& reason, const TankContext& context, long long ts) {
  const std::lock_guard lock(mutex_);
  if (!state_.pending_full_cycle) {
    return false;
  }
  const PendingFullCycle pending = *state_.pending_full_cycle;
  const std::string key = pending.cycle_key().value_or(_cycle_learning_key());
  const long long id = pending.cycle_id().value_or(cycle_id());
  learning_._start_class_analysis(key, id, pending.cycle_started_ts().value_or(0), pending.full_ts().value_or(ts));
  _set_training_decision(key, false, reason, ts, as_object(context));
  learning_._wait_for_cycle_analysis(key);
  learning_._apply_staged_analysis_decision(key, id);
  state_.pending_full_cycle.reset();
  save();
  // Members of the caller's context replace `cycle_key` and `reason` here if they bear the same
  // names.
  event({{"type", "tank_cycle_discarded"},
         {"cycle_id", id},
         {"context", laid_over(Json{{"cycle_key", key}, {"reason", reason}}, context)}});
  return true;
}


// Hands out a copy, which stays valid after the lock is released. An entry that is no object reads
// as no decision.
std::optional<Json> TankCycleAccounting::_training_decision(const std::string& cycle_key) const {
  const std::lock_guard lock(mutex_);
  const Json& map = state_.training_decisions;
  const auto it = map.find(cycle_key);
  if (it == map.end() || !it->is_object()) {
    return std::nullopt;
  }
  return *it;
}

// A second decision for the same cycle replaces the first. The map is saved each time and keeps
// the newest 200 decisions by their time stamp.
void TankCycleAccounting::_set_training_decision(const std::string& cycle_key, bool eligible, const std::string& reason,
                                              long long ts, const Json& context) {
  const std::lock_guard lock(mutex_);
  Json& map = state_.training_decisions;
  Json decision = Json::object();
  decision["eligible"] = eligible;
  decision["reason"] = reason;
  decision["ts"] = ts;
  decision["context"] = context.is_object() ? context : Json::object();
  map[cycle_key] = decision;
  if (map.size() > training_decisions_max) {
    // The map keeps the order of insertion, and a replaced decision stays in its old place, so the
    // newest have to be found by sorting. With 201 entries, the one with the smallest `ts` goes.
    std::vector<std::pair<std::string, Json>> entries;
    for (auto& [k, v] : map.items()) {
      entries.emplace_back(k, v);
    }
    // An entry without a numeric time counts as 0, so it sorts behind the dated ones and is
    // dropped first.
    auto ts_of = [](const Json& v) { return v.is_object() ? number_value(v, "ts") : 0.0; };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const auto& a, const auto& b) { return ts_of(a.second) > ts_of(b.second); });
    entries.resize(training_decisions_max);
    Json trimmed = Json::object();
    for (auto& [k, v] : entries) {
      trimmed[k] = std::move(v);
    }
    map = std::move(trimmed);
  }
  save();
}

// Deletes the stored files before touching the state, so a failed deletion ends the reset with the
// memory unchanged. Then state, tracker memory and library are renewed in turn, all under the
// tracker's lock.
void TankCycleAccounting::reset_all() {
  const std::lock_guard lock(mutex_);
  // A running analysis is not waited for: from here on it writes nothing more.
  const std::unique_lock library = learning_.analysen_verwerfen();
  removal_checked(delete_file(paths_.events), paths_.events);
  removal_checked(delete_path(paths_.raw), paths_.raw);
  removal_checked(delete_path(paths_.candidates), paths_.candidates);
  for (const std::string* path : {&paths_.classes, &paths_.overrides, &paths_.measurement_overrides,
                                  &paths_.measurements, &paths_.references}) {
    removal_checked(delete_file(*path), *path);
  }
  // The deletion took the two folders themselves, so they are made again for the readings and
  // candidates to come.
  _ensure_dir(paths_.raw);
  _ensure_dir(paths_.candidates);
  // Only the algorithm's version and parameters are carried over; references, training decisions,
  // rejections and a pending full report fall away with the old state.
  TankState fresh;
  fresh.algo_version = state_.algo_version;
  fresh.algo_params = state_.algo_params;
  fresh.set_elapsed_wall_s_persisted(0);
  fresh.set_cycle_started_ts(std::nullopt);
  fresh.set_eta_rate_ema(0.0);
  state_ = std::move(fresh);
  save();
  // The values held beside the state go too, or the last switch-off time and the moisture mark
  // would reach into the new tank data.
  mem_ = TrackerMemory{};
  // Comes after the class file was deleted; otherwise the library already loaded would go on
  // serving the deleted classes.
  learning_.aktive_bibliothek_neu_laden();
  Json ctx = Json::object();
  ctx["archive_logs"] = false;
  event({{"type", "reset_all"}, {"cycle_id", 0}, {"context", ctx}});
}

}  // namespace damvex
