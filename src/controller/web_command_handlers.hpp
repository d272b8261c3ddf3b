#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace damvex {

// The general web commands of `ACTION_HANDLERS`. Each takes the trimmed request id and the payload
// object and refuses by throwing `Error` with its German message; only config_reload,
// consumption_values_reset and switching_times_reload return true. backup_restore, system_reboot,
// system_shutdown and factory_reset end the process and never return.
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

// `config_reload` reads the settings through the composition's reader (`read_json_config`), which
// lies above this layer; `bind_subsystems` registers it.
void set_settings_reader(std::function<void()> reader);

// The longest search text of the log search and the longest stored host name of a remote
// request, in code points.
inline constexpr std::size_t log_search_max_laenge = 500;
inline constexpr std::size_t remote_host_max_laenge = 255;

// The hit limit of `log_search`: a JSON integer, a decimal cut toward zero, or a text of an
// optional sign and ASCII digits, within 1 to 10000; throws the refusal otherwise.
int log_search_treffergrenze(const nlohmann::ordered_json& payload);

// A name that `backup_restore` takes: "backup…zip" without a folder part.
bool is_backup_dateiname(std::string_view name);

// Sets the system clock from a local date-time as an HTML date-time field gives it
// ("YYYY-MM-DD", optionally "T" or a blank and "HH:MM", optionally ":SS" and a fraction), one
// second on, through `timedatectl set-time`. Refuses an empty text, another form, a zone, and a
// refusal of timedatectl (which refuses while network time synchronisation is on).
inline constexpr double settime_timeout_s = 10.0;
void settime(std::string_view zeitangabe);
// The value given to timedatectl: "YYYY-MM-DD HH:MM:SS" one second after the given time, fraction
// dropped. Throws the refusals of the text.
std::string settime_zeitangabe(std::string_view zeitangabe);

}  // namespace damvex
