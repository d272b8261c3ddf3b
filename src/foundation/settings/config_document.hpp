#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "foundation/logs/command_runner.hpp"
#include "foundation/settings/settings.hpp"

namespace damvex {

// The web root, with its trailing "/", below the file-system root.
std::string webserver_dateipfad();

// The settings files, all in the web root.
std::string ConfigFileNameJson();          // damvex_config_json.dat, the settings file
std::string ConfigFileNameJson_bak();      // the previous settings file, kept by every save
std::string ConfigFileNameJson_tmp();      // the settings page's edit, and the temporary file of a save
// The copy of a source of schema 0 or 1 taken before it is migrated: damvex_config_json_v<n>.bak.
std::string ConfigFileNameJson_schema_bak(int schema_version);
std::string ConfigFileNameCsv();           // the legacy settings file, converted once

// The settings file carries the owner's secrets in clear, for the settings page: the web server
// reads it through its group, other local users cannot. Every write of the settings file (the
// save, the normalising write, the legacy conversion) gives it this mode and group.
inline constexpr mode_t config_file_mode = 0640;
inline constexpr const char* config_file_group = "www-data";
// Asks for the group change; a refusal is a verbose-log line only, the file stays as written.
void hand_config_file_to_web_group(const std::string& path);
// A copy of a file that holds the owner's secrets (the copies of an older settings file kept
// before its migration), with the source's times: written into a temporary beside the target
// that has this mode and group before its first byte, then renamed into place, so that no other
// user can read the copy at any moment (`cp` and a later chmod would leave it readable between).
// The result of the step that failed, or rc 0; the temporary goes in any case.
CommandResult copy_config_file(const std::string& source, const std::string& target);

inline constexpr int config_schema_version = 2;
inline constexpr std::string_view config_schema_version_name = "6.2";

// The settings file's document of the settings: `_meta` (schema 2, "6.2", the running `version`,
// `created_at`), then `config` with the 56 entries "config_variable_001" to "..._056", each with
// the catalogue's label (`Beschreibung`), the setting's `Wert` text and its display position. A
// power setting held in memory only (`hold_power_setting_in_memory`) is written as the value held.
nlohmann::ordered_json config_document(const Settings& s, std::string_view created_at);

// The document as the settings file holds it: indented by 4, UTF-8 as it is, no final line end.
std::string config_document_text(const Settings& s, std::string_view created_at);

}  // namespace damvex
