#pragma once

// The tracker's cycle accounting part: the state file's record and what a crash loses of it, every
// minute turned into raw and class-corrected score with its line in the cycle's raw file, the
// humidity drop of clean on-runs, the checkpoints that move the sums into the state file, and the
// tank reports that begin and end cycles and judge a full report against the learnt reference.
// What it needs of the class learning (the library in force, the analyses) and of the display
// (the cycle's scores) it asks of those parts.

#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tank/score_model.hpp"
#include "tank/tank_state.hpp"
#include "tank/tank_store.hpp"

namespace damvex {

class ClockMutex;
class TankClassLearning;
class TankFillDisplay;

// The caller's context of a tank report, stored as it is in the events and the pending full.
using TankContext = nlohmann::ordered_json;

// A measurement the minute pass did not have.
inline constexpr double no_value = std::numeric_limits<double>::quiet_NaN();

// The tracker's memory, apart from the state: what a crash loses.
struct TrackerMemory {
  double score_accum_ram = 0.0;
  double corrected_score_ram = 0.0;
  double delta_score_ram = 0.0;
  long long _elapsed_wall_s_ram = 0;
  std::optional<long long> last_persist_ts;
  // (smoothed corrected rate times the minute's share, the minute's seconds), oldest first.
  std::deque<std::pair<double, double>> _recent_eta_samples;
  double _eta_rate_ema = 0.0;
  std::optional<double> _eta_last_minutes;
  std::optional<long long> _eta_last_ts;
  std::optional<long long> _last_off_ts;
  bool _moisture_seen_in_cycle = false;
  std::optional<double> _raw_prev_ah;
  bool _delta_cycle_active = false;
  bool _delta_cycle_dirty = false;
  int _delta_cycle_minutes = 0;
  std::vector<double> _delta_start_ah;
  std::vector<double> _delta_end_ah;
  std::optional<double> _delta_prev_ah;
  std::optional<double> _delta_prev_temp;
  std::set<std::string> _delta_dirty_reasons;
};

// Each operation takes the tracker's mutex, as the tracker's own public operations do; the
// tracker hands them out under its own names.
class TankCycleAccounting {
 public:
  // Keeps the references only: the learning part and the display are built after it.
  TankCycleAccounting(ClockMutex& mutex, const std::string& base_dir, const TankPaths& paths,
                      const TrackerTuning& tuning, TankClassLearning& learning, const TankFillDisplay& display)
      : mutex_(mutex), base_dir_(base_dir), paths_(paths), tuning_(tuning), learning_(learning), display_(display) {}
  TankCycleAccounting(const TankCycleAccounting&) = delete;
  TankCycleAccounting& operator=(const TankCycleAccounting&) = delete;

  // The tank's folders, the state file (a state of another algorithm begins anew, with its event)
  // and the memory of a fresh start. A folder that cannot be made throws `Error`.
  void open();

  bool rotate_events_if_needed(std::optional<double> max_size_mb);
  void add_minute(double delta_score, bool is_on, bool is_compressing, bool moisture_entry, double abs_humidity_gm3,
                  double temp_c, std::optional<int> power_w);
  void add_scaled(double delta_per_minute, int dt_s, bool is_on, bool is_compressing, bool moisture_entry,
                  double abs_humidity_gm3, double temp_c, std::optional<int> power_w);
  void maybe_checkpoint(double interval_s, std::optional<long long> ts);
  void _checkpoint(long long ts, const std::string& event_type, const std::string& reason);

  bool on_dehumidifier_off(std::optional<double> ts, const std::string& reason);
  void on_tank_full(const TankContext& context);
  void on_tank_emptied(const TankContext& context);
  void on_tank_manually_emptied(const TankContext& context);
  void reset_all();

  nlohmann::ordered_json _validate_pending_full(const TankContext& context, long long ts);
  std::pair<bool, bool> _accept_full_score(double score);
  void _auto_recalibrate_with_new_full_score(double score);
  void _update_full_reference(double score, double delta_score);
  void _reset_rejection_tracking();
  bool _discard_pending_full(const std::string& reason, const TankContext& context, long long ts);
  std::optional<nlohmann::ordered_json> _training_decision(const std::string& cycle_key) const;
  void _set_training_decision(const std::string& cycle_key, bool eligible, const std::string& reason, long long ts,
                              const nlohmann::ordered_json& context);
  // A moisture entry found in the running cycle's raw file restores the cycle's context after a
  // restart.
  void _recover_current_cycle_context();

  bool capture_started() const;
  int cycle_id() const;
  std::string _cycle_learning_key() const;
  bool current_cycle_has_confirmed_full() const;
  // The caller holds the mutex.
  std::optional<long long> cycle_started_ts() const;
  // The raw minute file of a cycle, the current one's parts where none is given.
  std::string _raw_cycle_path(std::optional<long long> cycle_id = std::nullopt,
                              std::optional<long long> cycle_started_ts = std::nullopt) const;

  std::pair<std::string, std::optional<double>> _condition_class_key(double temp_c, double abs_humidity_gm3,
                                                                     bool is_on, bool is_compressing,
                                                                     bool moisture_entry) const;
  double _factor_for_class(const std::string& class_key) const;
  void _track_delta_cycle(bool is_on, double abs_humidity_gm3, double temp_c, bool moisture_entry);
  void _finalize_delta_cycle(const std::string& reason);
  void _reset_delta_cycle();
  void _reset_eta_buffer();

  // The owner's reading anchors the running cycle's display from now on; the state is saved.
  void messanker_setzen(nlohmann::ordered_json anchor);
  // An excluded reading no longer anchors the running cycle (when it was its anchor).
  void messanker_der_messung_aufheben(const std::string& measurement_id);
  // Neither throws for a line that cannot be written: the failure is told once.
  void event(nlohmann::ordered_json e);

  // The display reads these under the mutex and keeps its last time to full in the memory.
  const TankState& state_record() const { return state_; }
  TrackerMemory& memory_record() { return mem_; }
  // Copies, for the display and for tests.
  nlohmann::ordered_json state() const;
  TrackerMemory memory() const;

 private:
  // (class key, effective factor) of the minute, after its raw line went to the cycle's file.
  std::pair<std::string, double> _record_raw_sample(double raw_increment, int dt_s, bool is_on,
                                                    bool is_compressing, bool moisture_entry,
                                                    double abs_humidity_gm3, double temp_c,
                                                    std::optional<int> power_w);
  // The next cycle, or the first when capture has not started: scores, times and the moisture
  // context begin anew, and the state is saved.
  void start_next_cycle(long long ts);
  // The emptying's and the manual emptying's common steps before the cycle changes.
  void prepare_cycle_change();
  // Does not throw for a file that cannot be written: the failure is told once.
  void save();

  ClockMutex& mutex_;
  const std::string& base_dir_;
  const TankPaths& paths_;
  const TrackerTuning& tuning_;
  TankClassLearning& learning_;
  const TankFillDisplay& display_;
  TankState state_;
  TrackerMemory mem_;
};

}  // namespace damvex
