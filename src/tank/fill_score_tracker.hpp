#pragma once

// The water-tank estimator: it counts tank cycles from the first reported emptying on, turns every
// minute handed to it into raw and class-corrected score, writes each minute to the cycle's raw
// file, measures the humidity drop of clean on-runs and moves its in-memory score into the state
// file at checkpoints. It is the façade over its three parts: the cycle accounting
// (`TankCycleAccounting`), the class learning (`TankClassLearning`) and the display
// (`TankFillDisplay`); each operation passes to its part under the names the callers know.

#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/process/clock_mutex.hpp"
#include "foundation/text/event.hpp"
#include "foundation/text/guarded.hpp"
#include "tank/class_learning.hpp"
#include "tank/class_library.hpp"
#include "tank/cycle_accounting.hpp"
#include "tank/fill_display.hpp"
#include "tank/learning_overrides.hpp"
#include "tank/manual_measurements.hpp"
#include "tank/score_model.hpp"
#include "tank/tank_store.hpp"

namespace damvex {

class FillScoreTracker {
 public:
  // How an analysis runs: by default a detached thread through `start_thread`; a test may keep the
  // body and run it later.
  using AnalysisStarter = TankClassLearning::AnalysisStarter;

  explicit FillScoreTracker(std::string base_dir, TrackerTuning tuning = {}, AnalysisStarter starter = {});
  // Waits for the analyses it started (the learning part's end).
  ~FillScoreTracker() = default;
  FillScoreTracker(const FillScoreTracker&) = delete;
  FillScoreTracker& operator=(const FillScoreTracker&) = delete;

  // Renames the event log aside once it holds `max_size_mb` MiB (the tuning's when none); true
  // when it did. A failed rename is logged and gives false.
  bool rotate_events_if_needed(std::optional<double> max_size_mb = std::nullopt) {
    return cycles_.rotate_events_if_needed(max_size_mb);
  }
  // One minute of 60 s. A failed file write is logged and the minute still counts. The power is
  // the minute pass's whole watts (none: no number), and its raw line writes it so.
  void add_minute(double delta_score, bool is_on = true, bool is_compressing = true, bool moisture_entry = false,
                  double abs_humidity_gm3 = no_value, double temp_c = no_value,
                  std::optional<int> power_w = std::nullopt) {
    cycles_.add_minute(delta_score, is_on, is_compressing, moisture_entry, abs_humidity_gm3, temp_c, power_w);
  }
  void add_scaled(double delta_per_minute, int dt_s, bool is_on, bool is_compressing, bool moisture_entry,
                  double abs_humidity_gm3, double temp_c, std::optional<int> power_w) {
    cycles_.add_scaled(delta_per_minute, dt_s, is_on, is_compressing, moisture_entry, abs_humidity_gm3, temp_c,
                       power_w);
  }
  // `ts` in Unix seconds, none: now. A failed save is logged; its sums wait for the next.
  void maybe_checkpoint(double interval_s = 900.0, std::optional<long long> ts = std::nullopt) {
    cycles_.maybe_checkpoint(interval_s, ts);
  }
  void _checkpoint(long long ts, const std::string& event_type, const std::string& reason) {
    cycles_._checkpoint(ts, event_type, reason);
  }

  // The tank reports; each happens now. A state save or an event line that cannot be written is
  // told once (`report_write_failure`) and the report goes on: the state in memory is whole, and
  // the next save that succeeds writes all of it. The switch-off waits for the tracker at most 5 s
  // (false when it did not get it) and logs whatever else fails; the other reports pass that on.
  bool on_dehumidifier_off(std::optional<double> ts, const std::string& reason = "off") {
    return cycles_.on_dehumidifier_off(ts, reason);
  }
  void on_tank_full(const TankContext& context = TankContext::object()) { cycles_.on_tank_full(context); }
  void on_tank_emptied(const TankContext& context = TankContext::object()) { cycles_.on_tank_emptied(context); }
  void on_tank_manually_emptied(const TankContext& context = TankContext::object()) {
    cycles_.on_tank_manually_emptied(context);
  }
  // Deletes all learnt tank data and begins anew before capture.
  void reset_all() { cycles_.reset_all(); }

  // {"found": false, "training_eligible": false}, or the decision on the pending full.
  nlohmann::ordered_json _validate_pending_full(const TankContext& context, long long ts) {
    return cycles_._validate_pending_full(context, ts);
  }
  // (accepted, through an auto-recalibration).
  std::pair<bool, bool> _accept_full_score(double score) { return cycles_._accept_full_score(score); }
  void _auto_recalibrate_with_new_full_score(double score) { cycles_._auto_recalibrate_with_new_full_score(score); }
  void _update_full_reference(double score, double delta_score) { cycles_._update_full_reference(score, delta_score); }
  void _reset_rejection_tracking() { cycles_._reset_rejection_tracking(); }
  bool _discard_pending_full(const std::string& reason, const TankContext& context, long long ts) {
    return cycles_._discard_pending_full(reason, context, ts);
  }
  void _wait_for_cycle_analysis(const std::string& cycle_key) { learning_._wait_for_cycle_analysis(cycle_key); }

  std::optional<nlohmann::ordered_json> _training_decision(const std::string& cycle_key) const {
    return cycles_._training_decision(cycle_key);
  }
  void _set_training_decision(const std::string& cycle_key, bool eligible, const std::string& reason, long long ts,
                              const nlohmann::ordered_json& context) {
    cycles_._set_training_decision(cycle_key, eligible, reason, ts, context);
  }
  // The class learning passes through to its part (`TankClassLearning`, class_analysis.cpp,
  // manual_measurements.cpp, learning_overrides.cpp).
  void _start_class_analysis(const std::string& cycle_key, long long cycle_id, long long cycle_started_ts,
                             long long full_ts) {
    learning_._start_class_analysis(cycle_key, cycle_id, cycle_started_ts, full_ts);
  }
  // Whether the cycle's analysis is in flight; for the waits and tests.
  bool analysis_inflight(const std::string& cycle_key) const { return learning_.analysis_inflight(cycle_key); }

  // Whether the reading is in use, as the running cycle's anchor or as a library observation.
  bool register_manual_measurement(const nlohmann::ordered_json& measurement, bool imported = false) {
    return learning_.register_manual_measurement(measurement, imported);
  }
  void _recover_current_cycle_context() { cycles_._recover_current_cycle_context(); }
  // The first reading of the measurements file with that id; a read failure throws.
  std::optional<nlohmann::ordered_json> _manual_measurement_record(const std::string& measurement_id) const {
    return learning_._manual_measurement_record(measurement_id);
  }

  bool capture_started() const { return cycles_.capture_started(); }
  int cycle_id() const { return cycles_.cycle_id(); }
  std::string _cycle_learning_key() const { return cycles_._cycle_learning_key(); }
  bool current_cycle_has_confirmed_full() const { return cycles_.current_cycle_has_confirmed_full(); }
  // The raw minute file of a cycle, the current one's parts where none is given.
  std::string _raw_cycle_path(std::optional<long long> cycle_id = std::nullopt,
                              std::optional<long long> cycle_started_ts = std::nullopt) const {
    return cycles_._raw_cycle_path(cycle_id, cycle_started_ts);
  }

  // The owner's exclusions: each change is saved, then the published library and every staged
  // candidate are refitted at once. A malformed key or id, or an unknown reading, throws `Error`
  // before anything changes; a failing refit of the library throws after the file was saved.
  CycleOverrideResult set_cycle_learning_override(const std::string& cycle_key, bool exclude,
                                                  const std::string& request_id, const std::string& reason = "") {
    return learning_.set_cycle_learning_override(cycle_key, exclude, request_id, reason);
  }
  MeasurementOverrideResult set_measurement_learning_override(const std::string& measurement_id, bool exclude,
                                                              const std::string& request_id,
                                                              const std::string& reason = "") {
    return learning_.set_measurement_learning_override(measurement_id, exclude, request_id, reason);
  }
  // {cycle_key, cycle_id, cycle_started_ts, eligible, full_ts}: the system's own judgement of a
  // cycle from the event files and the training decisions; unknown values are null.
  nlohmann::ordered_json _automatic_cycle_metadata(const std::string& cycle_key) {
    return learning_._automatic_cycle_metadata(cycle_key);
  }

  // The fill display: scores of the cycle (0.0 before capture), the measurement anchor of the
  // cycle, the fill fraction for a capacity (unclamped), the fill in percent and the time to full,
  // which stores each finite positive estimate as the last one.
  // These pass through to the display part (`TankFillDisplay`, fill_display.cpp).
  double current_score() const { return display_.current_score(); }
  double current_corrected_score() const { return display_.current_corrected_score(); }
  double current_delta_score() const { return display_.current_delta_score(); }
  std::optional<nlohmann::ordered_json> _current_measurement_anchor() const {
    return display_.current_measurement_anchor();
  }
  double _display_fill_fraction(double capacity) const { return display_.display_fill_fraction(capacity); }
  std::optional<double> get_fill_pct(double clamp_max_pct = 150.0) const { return display_.fill_pct(clamp_max_pct); }
  TimeToFull get_time_to_full() { return display_.time_to_full(); }
  TankDebugInfo get_debug() const { return display_.debug(); }
  // The capacity in force for the display: the manual one, the library's, the reference median.
  std::optional<double> _active_capacity_score() const { return display_.active_capacity_score(); }

  // (class key, change of absolute humidity since the last raw line with a value).
  std::pair<std::string, std::optional<double>> _condition_class_key(double temp_c, double abs_humidity_gm3,
                                                                     bool is_on, bool is_compressing,
                                                                     bool moisture_entry) const {
    return cycles_._condition_class_key(temp_c, abs_humidity_gm3, is_on, is_compressing, moisture_entry);
  }
  double _factor_for_class(const std::string& class_key) const { return cycles_._factor_for_class(class_key); }
  void _track_delta_cycle(bool is_on, double abs_humidity_gm3, double temp_c, bool moisture_entry) {
    cycles_._track_delta_cycle(is_on, abs_humidity_gm3, temp_c, moisture_entry);
  }
  void _finalize_delta_cycle(const std::string& reason) { cycles_._finalize_delta_cycle(reason); }
  void _reset_delta_cycle() { cycles_._reset_delta_cycle(); }
  void _reset_eta_buffer() { cycles_._reset_eta_buffer(); }
  // The published library, sanitised (and written back when that changed it); a damaged file
  // is kept aside and the empty library used.
  nlohmann::ordered_json _load_class_library() { return learning_._load_class_library(); }
  // The tuning, the reference and the exclusions the fit and the sanitising read now.
  LearningInputs learning_inputs() const { return learning_.learning_inputs(); }

  const std::string& base_dir() const { return base_dir_; }
  const TankPaths& paths() const { return paths_; }
  const TrackerTuning& tuning() const { return tuning_; }
  // Copies, for the display and for tests.
  nlohmann::ordered_json state() const { return cycles_.state(); }
  TrackerMemory memory() const { return cycles_.memory(); }
  // The library whose factors apply to the running cycle.
  nlohmann::ordered_json active_class_library() const;
  void set_active_class_library(nlohmann::ordered_json library);

 private:
  friend ManualTankMeasurement tank_record_manual_measurement(FillScoreTracker&, const nlohmann::ordered_json&,
                                                              const nlohmann::ordered_json&);
  // The manual reading writes its event under the tracker's mutex.
  void event(nlohmann::ordered_json e) { cycles_.event(std::move(e)); }
  std::optional<long long> cycle_started_ts() const { return cycles_.cycle_started_ts(); }

  const std::string base_dir_;
  const TankPaths paths_;
  const TrackerTuning tuning_;
  // Every public operation holds it: `set_relais` reaches the switch-off from the stop's thread.
  // Taken after `relais_lock`; the tracker never switches the relay.
  mutable ClockMutex mutex_;
  // First of the parts, so that it goes last: it holds the state and the memory the others read.
  TankCycleAccounting cycles_;
  // Its end waits for the analyses it started, before the state and the paths go.
  TankClassLearning learning_;
  // Last: it reads the members above.
  TankFillDisplay display_;
};

}  // namespace damvex
