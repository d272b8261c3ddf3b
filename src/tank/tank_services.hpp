#pragma once

// What the controller calls and reads of the water-tank fill estimation: the one tracker, the
// measurement session and the tank web commands. Until the session is built it stays idle and
// the tank web commands refuse; the interfaces are final.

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
#include "tank/fill_score_tracker.hpp"
#include "tank/score_model.hpp"
#include "tank/tank_store.hpp"

namespace damvex {

// The one tracker and its parameters; none before the start-up created them.
std::shared_ptr<FillScoreTracker> wassertank_tracker();
IncrementParams wassertank_params();
void set_wassertank_tracker(std::shared_ptr<FillScoreTracker> tracker, IncrementParams params);

std::pair<std::shared_ptr<FillScoreTracker>, IncrementParams> init_tank_tracker(const std::string& base_dir);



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
