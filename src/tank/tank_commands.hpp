#pragma once

// The ten tank web commands: six that lead the measurement session and four that exclude a tank
// cycle or a reading from the learning or admit it again. A refusal throws `Error` with its
// German message; no handler ends the wait loop's pass early.

#include <string>

#include <nlohmann/json.hpp>

namespace damvex {

void action_tank_measurement_start(const std::string& request_id, const nlohmann::json& payload);
void action_tank_measurement_record(const std::string& request_id, const nlohmann::json& payload);
void action_tank_measurement_abort(const std::string& request_id, const nlohmann::json& payload);
void action_tank_measurement_confirm_reinserted(const std::string& request_id, const nlohmann::json& payload);
void action_tank_reference_save(const std::string& request_id, const nlohmann::json& payload);
void action_tank_reset_all(const std::string& request_id, const nlohmann::json& payload);
// Any session state; the session and its status file stay as they are.
void action_tank_cycle_exclude(const std::string& request_id, const nlohmann::json& payload);
void action_tank_cycle_restore(const std::string& request_id, const nlohmann::json& payload);
void action_tank_measurement_exclude(const std::string& request_id, const nlohmann::json& payload);
void action_tank_measurement_restore(const std::string& request_id, const nlohmann::json& payload);

// Success and error callbacks of the six session commands: both write the status file, the error
// one after putting "Auftrag fehlgeschlagen: <error>" into the session's message.
void tankmessung_action_erfolgreich(const nlohmann::json& record);
void tankmessung_action_fehler(const nlohmann::json& record, const std::string& error);

// Refuses with "Messsitzung nicht mehr aktuell" unless the payload's `session_id` is a non-empty
// text equal to the session's.
void _tank_session_pruefen(const nlohmann::json& payload);

}  // namespace damvex
