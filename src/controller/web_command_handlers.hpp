#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace damvex {

// The general web commands of `ACTION_HANDLERS`. Each takes the trimmed request id and the payload
// object and refuses by throwing `Error` with its German message; only config_reload,
// consumption_values_reset and switching_times_reload return true. backup_restore, system_reboot,
// system_shutdown and factory_reset end the process and never return. Until a handler is built it
// refuses with "Aktion noch nicht verfuegbar: <Aktion>".
bool action_bootlog_truncate(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_config_reload(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_consumption_values_reset(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_switching_times_reload(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_backup_create(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_backup_restore(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_backup_upload_import(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_system_time_set(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_support_request(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_remote_dehumidification(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_tailscale_start(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_tailscale_stop(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_log_search(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_update_check_force(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_system_reboot(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_system_shutdown(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_factory_reset(const std::string& request_id, const nlohmann::ordered_json& payload);

}  // namespace damvex
