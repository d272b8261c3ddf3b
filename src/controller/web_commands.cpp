#include "controller/web_commands.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>

#include "controller/plug_commands.hpp"
#include "controller/switching/power.hpp"
#include "controller/web_command_handlers.hpp"
#include "foundation/files/watched_folder.hpp"
#include "foundation/logs/command_runner.hpp"
#include "foundation/logs/file_helpers.hpp"
#include "foundation/logs/logs.hpp"
#include "foundation/logs/safe_files.hpp"
#include "foundation/text/json_writer.hpp"
#include "foundation/text/numbers.hpp"
#include "foundation/text/text.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "tank/tank_services.hpp"

namespace damvex {

namespace {

using TankHandler = void (*)(const std::string&, const nlohmann::json&);

ActionHandler tank_handler(TankHandler handler) {
  return [handler](const std::string& request_id, const nlohmann::ordered_json& payload) {
    handler(request_id, nlohmann::json(payload));
    return false;
  };
}

// Inside a catch-all: the text of the exception being handled for the log lines, a non-standard
// one as "unbekannter Fehler". The process's end passes on.
std::string current_error_text() {
  rethrow_if_process_ended();
  return current_exception_text_or("unbekannter Fehler");
}

const ActionDefinition* find_action(const ActionTable& table, const std::string& action) {
  for (const auto& [name, definition] : table) {
    if (name == action) {
      return &definition;
    }
  }
  return nullptr;
}

bool admitted_during_calibration(const std::string& action) {
  return std::find(actions_during_calibration.begin(), actions_during_calibration.end(), action) !=
         actions_during_calibration.end();
}

// 1 or 1.0; never true, "1" or any other number.
bool is_schema_version_one(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) {
    return value.get<std::int64_t>() == 1;
  }
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() == 1;
  }
  return value.is_number_float() && value.get<double>() == 1.0;
}

void call_on_error(const ActionDefinition& definition, const ActionRecord& record, const std::string& action,
                   const std::string& error) {
  if (!definition.on_error) {
    return;
  }
  try {
    definition.on_error(record, error);
  } catch (...) {
    const std::string text = current_error_text();
    attach_verboselog("[Action]: Fehler-Callback fehlgeschlagen action=" + action + ": " + text);
  }
}

// The command files waiting in the web root, as far as the folder's watch has told (main thread
// only). A name stays until its file is gone, so that the next pass looks at what still lies there
// as a full look would; what others delete is dropped when the pass finds it gone.
struct PendingActionFiles {
  WatchedFolder folder{web_root_full_look_period_s};
  std::set<std::string> paths;  // byte order, as the pass runs them
};

PendingActionFiles& pending_action_files() {
  static auto* pending = new PendingActionFiles();
  return *pending;
}

// More names than any front end writes: past it the pass reads the whole folder every time until
// the pile is gone, as it did before it kept any.
constexpr std::size_t max_pending_action_files = 10'000;

bool gone(const std::string& path) { return !exists_no_follow(path); }

// The command files of this pass, in byte order: the whole folder's when a full look is due,
// otherwise those the watch named and those left from earlier passes. Folders are no command
// files, as the full look does not list them either.
std::vector<std::string> action_files_of_this_pass() {
  PendingActionFiles& pending = pending_action_files();
  const std::string pattern = action_dateimuster();
  const std::string folder = pattern.substr(0, pattern.rfind('/'));
  const std::string name_pattern = pattern.substr(folder.size() + 1);
  const FolderChanges changes = pending.folder.changes(folder);
  if (changes.look_fully) {
    pending.paths.clear();
    for (std::string& file : list_files(pattern)) {
      pending.paths.insert(std::move(file));
    }
  } else {
    for (const std::string& name : changes.names) {
      if (::fnmatch(name_pattern.c_str(), name.c_str(), FNM_PERIOD) == 0) {
        pending.paths.insert(folder + "/" + name);
      }
    }
  }
  std::vector<std::string> files;
  for (auto it = pending.paths.begin(); it != pending.paths.end() && files.size() < max_action_files_per_pass;) {
    if (gone(*it) || is_directory(*it)) {
      it = pending.paths.erase(it);
      continue;
    }
    files.push_back(*it);
    ++it;
  }
  if (pending.paths.size() > max_pending_action_files) {
    pending.paths.clear();
    pending.folder.look_fully_next();
  }
  return files;
}

// After its pass a file is forgotten once it is gone; one that could not be deleted is looked at
// again next pass, as the full look would list it again.
void action_file_handled(const std::string& path) {
  if (gone(path)) {
    pending_action_files().paths.erase(path);
  }
}

}  // namespace

ActionDefinition action_definition(ActionHandler handler, ActionSuccessCallback on_success,
                                   ActionErrorCallback on_error) {
  return ActionDefinition{std::move(handler), std::move(on_success), std::move(on_error)};
}

ActionDefinition tank_action_definition(TankHandler handler) {
  return action_definition(
      tank_handler(handler), [](const ActionRecord& record) { tankmessung_action_erfolgreich(nlohmann::json(record)); },
      [](const ActionRecord& record, const std::string& error) {
        tankmessung_action_fehler(nlohmann::json(record), error);
      });
}

const ActionTable ACTION_HANDLERS = {
    {"tank_measurement_start", tank_action_definition(action_tank_measurement_start)},
    {"tank_measurement_record", tank_action_definition(action_tank_measurement_record)},
    {"tank_measurement_abort", tank_action_definition(action_tank_measurement_abort)},
    {"tank_measurement_confirm_reinserted", tank_action_definition(action_tank_measurement_confirm_reinserted)},
    {"tank_reference_save", tank_action_definition(action_tank_reference_save)},
    {"tank_reset_all", tank_action_definition(action_tank_reset_all)},
    {"tank_cycle_exclude", action_definition(tank_handler(action_tank_cycle_exclude))},
    {"tank_cycle_restore", action_definition(tank_handler(action_tank_cycle_restore))},
    {"tank_measurement_exclude", action_definition(tank_handler(action_tank_measurement_exclude))},
    {"tank_measurement_restore", action_definition(tank_handler(action_tank_measurement_restore))},
    {"bootlog_truncate", action_definition(action_bootlog_truncate)},
    {"config_reload", action_definition(action_config_reload)},
    {"consumption_values_reset", action_definition(action_consumption_values_reset)},
    {"switching_times_reload", action_definition(action_switching_times_reload)},
    {"power_calibration_start", action_definition(action_power_calibration_start)},
    {"power_calibration_save", action_definition(action_power_calibration_save)},
    {"power_calibration_abort", action_definition(action_power_calibration_abort)},
    {"ble_config_apply", action_definition(action_ble_config_apply)},
    {"ble_device_search", action_definition(action_ble_device_search)},
    {"backup_create", action_definition(action_backup_create)},
    {"backup_restore", action_definition(action_backup_restore)},
    {"backup_upload_import", action_definition(action_backup_upload_import)},
    {"system_time_set", action_definition(action_system_time_set)},
    {"support_request", action_definition(action_support_request)},
    {"remote_dehumidification", action_definition(action_remote_dehumidification)},
    {"tailscale_start", action_definition(action_tailscale_start)},
    {"tailscale_stop", action_definition(action_tailscale_stop)},
    {"log_search", action_definition(action_log_search)},
    {"update_check_force", action_definition(action_update_check_force)},
    {"system_reboot", action_definition(action_system_reboot)},
    {"system_shutdown", action_definition(action_system_shutdown)},
    {"factory_reset", action_definition(action_factory_reset)},
};

std::optional<ActionRecord> action_datei_einlesen(const std::string& path) {
  std::string reason;
  std::optional<ActionRecord> record;
  if (const std::optional<std::string> text = read_front_end_file(path, reason)) {
    try {
      record = parse_json(*text);
    } catch (const nlohmann::json::parse_error& e) {
      // Never the parser's own message: it quotes the bytes it read.
      reason = "kein gueltiges JSON (Byte " + std::to_string(e.byte) + ")";
    } catch (const std::exception&) {
      reason = "kein gueltiges JSON";
    }
  }
  const CommandResult removed = run_cmd({"rm", "-f", "--", path});
  if (!record) {
    attach_verboselog("[Action]: ungueltige Datei datei=" + log_text(path) + ": " + reason);
    return std::nullopt;
  }
  if (!record->is_object()) {
    return std::nullopt;
  }
  if (removed.rc != 0) {
    const std::string error = trim(removed.err).empty() ? "rc=" + std::to_string(removed.rc) : trim(removed.err);
    attach_verboselog("[Action]: nicht ausgefuehrt, Datei nicht loeschbar datei=" + log_text(path) + ": " +
                      log_text(error));
    return std::nullopt;
  }
  return record;
}

ActionData _action_daten(const ActionRecord& record) {
  if (!record.is_object()) {
    throw Error("Action-Datensatz ist kein JSON-Objekt");
  }
  const auto version = record.find("schema_version");
  if (version == record.end() || !is_schema_version_one(*version)) {
    throw Error("Nicht unterstuetzte Action-Schemaversion: " +
                (version == record.end() ? std::string("fehlt") : log_text(compact_json(*version))));
  }
  ActionData data;
  data.action = trim(json_member_text_form(record, "action"));
  if (data.action.empty()) {
    throw Error("Action-Name fehlt");
  }
  // Every handler logs the id and some hand it on: in its log form it can forge no line.
  data.request_id = log_text(trim(json_member_text_form(record, "request_id")));
  if (data.request_id.empty()) {
    throw Error("Action-Request-ID fehlt");
  }
  const auto payload = record.find("payload");
  if (payload == record.end()) {
    data.payload = nlohmann::ordered_json::object();
  } else if (payload->is_object()) {
    data.payload = *payload;
  } else {
    throw Error("Action-Payload ist kein JSON-Objekt");
  }
  return data;
}

bool action_ausfuehren(const ActionRecord& record, const ActionTable& table) {
  const ActionData data = _action_daten(record);
  // Before the lookup: during a calibration an unknown name gets this refusal too.
  if (laufende_leistungskalibrierung.load() && !admitted_during_calibration(data.action)) {
    throw Error("Aktion während der Leistungskalibrierung nicht zulässig: " + log_text(data.action));
  }
  const ActionDefinition* definition = find_action(table, data.action);
  if (definition == nullptr || !definition->handler) {
    throw Error("Unbekannte oder nicht freigegebene Aktion: " + log_text(data.action));
  }
  bool result = false;
  try {
    result = definition->handler(data.request_id, data.payload);
  } catch (...) {
    const std::string error = current_error_text();
    call_on_error(*definition, record, data.action, error);
    throw;
  }
  if (definition->on_success) {
    definition->on_success(record);
  }
  return result;
}

bool action_dateien_verarbeiten(const ActionTable& table) {
  // In byte order, not glob's, which follows the locale: the front end's names run in byte order.
  // Only the first 20; the others wait for the next pass.
  const std::vector<std::string> files = action_files_of_this_pass();
  for (const std::string& file : files) {
    std::optional<ActionRecord> record;
    try {
      record = action_datei_einlesen(file);
    } catch (...) {
      action_file_handled(file);
      const std::string error = current_error_text();
      attach_verboselog("[Action]: ungueltige Datei datei=" + log_text(file) + ": " + log_text(error));
      continue;
    }
    action_file_handled(file);
    if (!record) {
      continue;
    }
    // Whatever the file holds, each stays one line of sane length in the log.
    const std::string action = log_text(json_member_text_form(*record, "action"));
    const std::string request_id = log_text(json_member_text_form(*record, "request_id"));
    try {
      const bool end_wait = action_ausfuehren(*record, table);
      attach_verboselog("[Action]: ausgefuehrt action=" + action + " request_id=" + request_id);
      if (end_wait) {
        return true;
      }
    } catch (...) {
      const std::string error = current_error_text();
      attach_verboselog("[Action]: FEHLER action=" + action + " request_id=" + request_id + ": " + log_text(error));
    }
  }
  return false;
}

void action_not_available(std::string_view action) {
  throw Error("Aktion noch nicht verfuegbar: " + std::string(action));
}

}  // namespace damvex
