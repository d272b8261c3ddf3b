#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/files/front_end_files.hpp"

namespace damvex {

// One command file of the front end: a JSON object with `schema_version`, `action`, `request_id`
// and `payload`, in the file's own key order.
using ActionRecord = nlohmann::ordered_json;

// A handler gets the trimmed request id and the payload object; only true ends the wait loop's
// wait. It refuses by throwing `Error` with the German message.
using ActionHandler = std::function<bool(const std::string& request_id, const nlohmann::ordered_json& payload)>;
using ActionSuccessCallback = std::function<void(const ActionRecord& record)>;
using ActionErrorCallback = std::function<void(const ActionRecord& record, const std::string& error)>;

struct ActionDefinition {
  ActionHandler handler;
  ActionSuccessCallback on_success;  // optional
  ActionErrorCallback on_error;      // optional
};

ActionDefinition action_definition(ActionHandler handler, ActionSuccessCallback on_success = {},
                                   ActionErrorCallback on_error = {});
// An entry of a tank command: the handler returns nothing (the result is false), and the tank
// session's callbacks write its status file.
ActionDefinition tank_action_definition(void (*handler)(const std::string& request_id, const nlohmann::json& payload));

// Command names and their entries, in their order; the pass and the dispatcher take a table so
// that tests can run the mechanics on small tables of their own.
using ActionTable = std::vector<std::pair<std::string, ActionDefinition>>;
extern const ActionTable ACTION_HANDLERS;

// The only commands admitted while a power calibration runs.
inline constexpr std::array<std::string_view, 5> actions_during_calibration = {
    "factory_reset", "system_reboot", "system_shutdown", "power_calibration_save", "power_calibration_abort"};

// The most command files one pass reads; the others wait for the next pass.
inline constexpr std::size_t max_action_files_per_pass = 20;

// The wait loop's per-second pass over the command files: the first 20 in byte order, each read,
// deleted and run; true as soon as a handler asked to end the wait. Nothing escapes it but the
// process's end.
bool action_dateien_verarbeiten(const ActionTable& table = ACTION_HANDLERS);

// Reads one command file and deletes it; none for a file that is invalid (logged), holds no JSON
// object (silently) or cannot be deleted (logged, not run: it would run again every second).
std::optional<ActionRecord> action_datei_einlesen(const std::string& path);

// The checked parts of a record.
struct ActionData {
  std::string action;
  std::string request_id;
  nlohmann::ordered_json payload;
};
// Validates a record; the first rule that fails throws `Error` with its message.
ActionData _action_daten(const ActionRecord& record);

// Validates the record, applies the calibration gate, looks the action up and runs its handler
// with the callbacks; the handler's result, or the refusal or the handler's error thrown on.
bool action_ausfuehren(const ActionRecord& record, const ActionTable& table = ACTION_HANDLERS);

// ---- for the handlers


// The refusal of a command whose handler is not built yet.
[[noreturn]] void action_not_available(std::string_view action);

}  // namespace damvex
