#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "foundation/process/guarded.hpp"

// Reading the settings file into the settings: the start-up entry with the legacy conversion and
// the migration of older layouts, and the reader of the current layout that every later read
// (the web command `config_reload`) goes through. A read sanitises every value, repairs what does
// not fit, applies a changed host name, time server or plug mode and saves the file again when it
// had to repair something or the values came from the settings page.
//
// A read runs under `settings_mutex()` from its first to its last step, on a copy of the
// settings that it publishes once, before the save; a save from another thread waits for it.

namespace damvex {

// ---- results of the last read (written under the settings mutex)

// 0 nothing to save, 1 save without mail, 2 save with the change mail and its explanation.
extern std::atomic<int> config_error_level;
extern Guarded<std::string> config_error_level_mailtext;
// The source was the settings page's edit (`damvex_config_json.tmp`).
extern std::atomic<bool> config_gelesen_ueber_web_tmp;
// The source's `_meta` names a schema below 2, or another program version than the running one.
extern std::atomic<bool> config_schema_veraltet;
extern std::atomic<bool> config_program_veraltet;

// The `program_version` of the settings file as the start-up read found it; empty when the file
// had none. The start reason compares it with the running version.
extern Guarded<std::string> startup_previous_program_version;

// Restart requests: the settings changed the host name, or switched into or out of the plug mode
// (6000 W). Never cleared while the program runs; the update thread stops looking for updates once
// one is set, and the start-up reboots at its end for a changed host name.
extern std::atomic<bool> hostname_update_flag;
extern std::atomic<bool> device_update_flag;

// Values of the older layout that nothing uses any more; read by the migration, never saved.
extern std::atomic<int> min_entfeuchtungszyklen;
extern std::atomic<double> prozent_auswertung_entfeuchtungszyklen;
extern std::atomic<double> feuchtigkeitseintragskonstante;

// The link in the web page's footer that asks for the restart a changed setting needs.
inline constexpr std::string_view config_reboot_link_html =
    "</a><a href=\"damvex_action.php?action=system_reboot\">"
    " <font color=\"#FF0000\"><b>(Neustart f&uuml;r Aktualisierung)</b></font>";

// A restart is requested already (host name, program update or plug mode).
bool restart_request_pending();

// ---- the readers

// Start-up, once, before anything uses the settings: the legacy conversion, the default positions,
// the schema probe, a copy `damvex_config_json_v<n>.bak` of a source of schema 0 or 1, then the
// migration reader for those schemas (and when there is no settings file at all), else the reader.
void get_config();

// The reader of the current layout: at start-up through `get_config`, at run time for
// `config_reload`. The settings page's edit is taken first, then the settings file, then the
// previous one; without any the defaults are kept and saved. A failed normalising write of a
// document without `_meta` passes to the caller.
void read_json_config();

// The reader of the older layouts (schema 0 and 1, 59 entries in the older order); only
// `get_config` calls it. The save writes the current layout.
void read_json_config_schema_v1();

}  // namespace damvex
