#pragma once

// What the controller calls and reads of the water-tank fill estimation. Until the tank subsystem
// is built this is its least form: a tracker that only counts its cycles (the first emptying
// starts capture with cycle 1, each later one the next cycle, a full report outside maintenance
// mode marks the cycle full) and a session that stays idle; the interfaces are final.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/device/tank_fill_text.hpp"
#include "foundation/process/guarded.hpp"
#include "tank/score_model.hpp"
#include "tank/tank_store.hpp"

namespace damvex {

using TankContext = std::map<std::string, std::string>;
// Keys read by the controller: score_current, corrected_score_current, active_capacity_score,
// active_model_version, cycle_id, capture_started, moisture_seen_in_cycle.
using TankDebugInfo = nlohmann::json;

class FillScoreTracker {
 public:
  explicit FillScoreTracker(std::string base_dir);

  void rotate_events_if_needed(double max_size_mb);
  void add_minute(double increment, bool is_on, bool is_compressing, bool moisture_entry, double abs_humidity_gm3,
                  double temp_c, double power_w);
  void maybe_checkpoint(double interval_s);
  // `ts` in Unix seconds; none: now.
  void on_dehumidifier_off(std::optional<double> ts, const std::string& reason);
  void on_tank_full(const TankContext& context);
  void on_tank_emptied(const TankContext& context);
  void on_tank_manually_emptied(const TankContext& context);
  bool current_cycle_has_confirmed_full() const;
  bool capture_started() const;
  int cycle_id() const;
  TankDebugInfo get_debug() const;

  const std::string& base_dir() const { return base_dir_; }

  // Least form only: the tank events received so far (on_tank_full, on_tank_emptied,
  // on_tank_manually_emptied, on_dehumidifier_off with its reason as "reason", add_minute with its
  // arguments by name, decimals as `float_text` and flags as "true"/"false", and maybe_checkpoint
  // with "interval_s"), oldest first,
  // so that their callers can be checked until the tracker is built.
  struct ReceivedEvent {
    std::string operation;
    TankContext context;
    bool operator==(const ReceivedEvent&) const = default;
  };
  std::vector<ReceivedEvent> received_events() const;

 private:
  struct Capture {
    bool started = false;
    int cycle = 0;
    bool full = false;
  };
  void next_cycle();

  std::string base_dir_;
  Guarded<std::vector<ReceivedEvent>> received_;
  Guarded<Capture> capture_;
};

// The one tracker and its parameters; none before the start-up created them.
std::shared_ptr<FillScoreTracker> wassertank_tracker();
IncrementParams wassertank_params();
void set_wassertank_tracker(std::shared_ptr<FillScoreTracker> tracker, IncrementParams params);

std::pair<std::shared_ptr<FillScoreTracker>, IncrementParams> init_tank_tracker(const std::string& base_dir);

struct FillLevelTexts {
  std::string fill_text;
  std::string fill_html;
  std::string remaining_text;
};
FillLevelTexts get_wassertank_fuellstand_text_html(const FillScoreTracker* tracker, int warn_ab_pct = 80);


struct TankMeasurementSession {
  std::string state = "idle";
};
extern Guarded<TankMeasurementSession> tankmessung_sitzung;
void tankmessung_controller_tick();
void tankmessung_controller_initialisieren();

// Tank maintenance mode: `set_relais` then switches off whatever the demand.
extern std::atomic<bool> tankmessung_wartungsmodus;
// The last demand of `set_relais`, which the tank measurement session restores.
extern std::atomic<bool> tankmessung_software_schaltwunsch;

// The tank web commands; a refusal throws `Error` with its German message.
void action_tank_measurement_start(const std::string& request_id, const nlohmann::json& payload);
void action_tank_measurement_record(const std::string& request_id, const nlohmann::json& payload);
void action_tank_measurement_abort(const std::string& request_id, const nlohmann::json& payload);
void action_tank_measurement_confirm_reinserted(const std::string& request_id, const nlohmann::json& payload);
void action_tank_reference_save(const std::string& request_id, const nlohmann::json& payload);
void action_tank_reset_all(const std::string& request_id, const nlohmann::json& payload);
void action_tank_cycle_exclude(const std::string& request_id, const nlohmann::json& payload);
void action_tank_cycle_restore(const std::string& request_id, const nlohmann::json& payload);
void action_tank_measurement_exclude(const std::string& request_id, const nlohmann::json& payload);
void action_tank_measurement_restore(const std::string& request_id, const nlohmann::json& payload);
// Success and error callbacks of the first six tank commands.
void tankmessung_action_erfolgreich(const nlohmann::json& record);
void tankmessung_action_fehler(const nlohmann::json& record, const std::string& error);

}  // namespace damvex
