#pragma once

// The tracker's class learning part: the published library and the one in force for the running
// cycle, the background analysis of each full cycle with its staged candidate, the snapshot the
// analysis reads, the owner's readings as learning anchors and the owner's exclusions with their
// refits. What it needs of the running cycle (its key and scores, the measurement anchor, the
// training decisions, the event log) it asks of the cycle accounting, and the capacity in force of
// the display.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/text/event.hpp"
#include "foundation/text/guarded.hpp"
#include "tank/class_library.hpp"
#include "tank/learning_overrides.hpp"
#include "tank/score_model.hpp"
#include "tank/tank_store.hpp"

namespace damvex {

class ClockMutex;
class TankCycleAccounting;
class TankFillDisplay;

class TankClassLearning {
 public:
  using AnalysisStarter = std::function<void(const std::string& thread_name, std::function<void()> body)>;

  // Keeps the references only: the display is built after it.
  TankClassLearning(TankCycleAccounting& cycles, const TankFillDisplay& display, ClockMutex& mutex,
                    const TankPaths& paths, const TrackerTuning& tuning, AnalysisStarter starter);
  // Waits for the analyses it started.
  ~TankClassLearning();
  TankClassLearning(const TankClassLearning&) = delete;
  TankClassLearning& operator=(const TankClassLearning&) = delete;

  // What the analysis thread reads of the state, published whole at every save.
  struct AnalysisSnapshot {
    std::optional<double> full_ref_median;
    // The start time of the reference's first cycle (`reference_first_cycle_start`).
    std::optional<long long> reference_since;
    nlohmann::ordered_json training_decisions = nlohmann::ordered_json::object();
    int cycle_id = 0;
  };
  void publish_snapshot(const TankState& state);

  void _wait_for_cycle_analysis(const std::string& cycle_key);
  void _start_class_analysis(const std::string& cycle_key, long long cycle_id, long long cycle_started_ts,
                             long long full_ts);
  bool _apply_staged_analysis_decision(const std::string& cycle_key, long long cycle_id);
  void _recover_staged_analysis_decisions();
  bool analysis_inflight(const std::string& cycle_key) const;

  bool register_manual_measurement(const nlohmann::ordered_json& measurement, bool imported);
  void _import_manual_measurement_observations();
  std::optional<nlohmann::ordered_json> _manual_measurement_record(const std::string& measurement_id) const;

  CycleOverrideResult set_cycle_learning_override(const std::string& cycle_key, bool exclude,
                                                  const std::string& request_id, const std::string& reason);
  MeasurementOverrideResult set_measurement_learning_override(const std::string& measurement_id, bool exclude,
                                                              const std::string& request_id,
                                                              const std::string& reason);
  nlohmann::ordered_json _automatic_cycle_metadata(const std::string& cycle_key);

  nlohmann::ordered_json _load_class_library();
  LearningInputs learning_inputs() const;

  // The library whose factors apply to the running cycle.
  const nlohmann::ordered_json& active_library() const { return _active_class_library; }
  void set_active_class_library(nlohmann::ordered_json library) { _active_class_library = std::move(library); }
  // Loads the published library anew as the one in force.
  void aktive_bibliothek_neu_laden() { _active_class_library = _load_class_library(); }
  // The complete reset's start: every analysis running or started before writes nothing more.
  // The returned library lock is held for the whole reset.
  std::unique_lock<std::recursive_mutex> analysen_verwerfen();

 private:
  std::shared_ptr<const AnalysisSnapshot> snapshot() const;
  LearningInputs inputs_of(const AnalysisSnapshot& s) const;
  std::string _class_candidate_path(const std::string& cycle_key) const;
  // The library load of both threads: never touches the state or the tracker's mutex.
  nlohmann::ordered_json load_library(const LearningInputs& in, int event_cycle_id);
  bool apply_decision(const std::string& cycle_key, long long cycle_id, const AnalysisSnapshot& s);
  void _rebuild_class_library(const std::string& cycle_key, long long cycle_id, long long cycle_started_ts,
                              long long full_ts, long generation);
  void _class_analysis_worker(const std::string& cycle_key, long long cycle_id, long long cycle_started_ts,
                              long long full_ts, long generation);
  // True when no reset came since `generation`; otherwise says why the analysis writes nothing.
  bool still_current(long generation, const std::string& cycle_key, long long cycle_id);
  // Waits at most the join time-out for the analyses running now; some may still run after it.
  void _wait_for_all_class_analyses();
  CycleOverrideResult _refit_library_after_cycle_override(const std::string& cycle_key, bool restoring);
  // The library's cycles with these observations; the emptied library when nothing is left to
  // fit and no capacity is known.
  ClassLibrary _fit_library_after_measurement_change(const ClassLibrary& library,
                                                     const std::vector<nlohmann::ordered_json>& observations,
                                                     const std::string& model_version);
  void _sync_measurement_override_candidates(const std::string& measurement_id,
                                             const std::optional<nlohmann::ordered_json>& restored);
  void event(nlohmann::ordered_json e);
  int cycle_id() const;
  std::string _raw_cycle_path(long long cycle_id, long long cycle_started_ts) const;

  // The cycle's side: its key, the anchor, the training decisions, the event log.
  TankCycleAccounting& cycles_;
  const TankFillDisplay& display_;
  // The tracker's mutex: every public operation holds it.
  ClockMutex& mutex_;
  const TankPaths& paths_;
  const TrackerTuning& tuning_;
  AnalysisStarter starter_;
  // Lock order: `mutex_`, `_analysis_lock` (held by an analysis for its whole run), the library
  // lock (every read-refit-write of the library or a candidate), the bookkeeping.
  std::mutex _analysis_lock;
  std::recursive_mutex library_lock_;
  long reset_generation_ = 0;  // under the library lock
  mutable std::mutex bookkeeping_;
  std::set<std::string> _analysis_inflight;
  std::map<std::string, std::shared_ptr<Event>> _analysis_threads;
  // Every analysis started, until it has returned: the destructor waits for them.
  std::vector<std::shared_ptr<Event>> started_analyses_;
  Guarded<std::shared_ptr<const AnalysisSnapshot>> snapshot_;
  nlohmann::ordered_json _active_class_library;
};

}  // namespace damvex
