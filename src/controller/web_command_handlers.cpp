#include "controller/web_command_handlers.hpp"

#include "controller/web_commands.hpp"

namespace damvex {

// Least forms until the handlers are built.
bool action_bootlog_truncate(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("bootlog_truncate");
}
bool action_config_reload(const std::string&, const nlohmann::ordered_json&) { action_not_available("config_reload"); }
bool action_consumption_values_reset(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("consumption_values_reset");
}
bool action_switching_times_reload(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("switching_times_reload");
}
bool action_backup_create(const std::string&, const nlohmann::ordered_json&) { action_not_available("backup_create"); }
bool action_backup_restore(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("backup_restore");
}
bool action_backup_upload_import(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("backup_upload_import");
}
bool action_system_time_set(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("system_time_set");
}
bool action_support_request(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("support_request");
}
bool action_remote_dehumidification(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("remote_dehumidification");
}
bool action_tailscale_start(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("tailscale_start");
}
bool action_tailscale_stop(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("tailscale_stop");
}
bool action_log_search(const std::string&, const nlohmann::ordered_json&) { action_not_available("log_search"); }
bool action_update_check_force(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("update_check_force");
}
bool action_system_reboot(const std::string&, const nlohmann::ordered_json&) { action_not_available("system_reboot"); }
bool action_system_shutdown(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("system_shutdown");
}
bool action_factory_reset(const std::string&, const nlohmann::ordered_json&) { action_not_available("factory_reset"); }

}  // namespace damvex
