#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "foundation/device/restart_requests.hpp"
#include "foundation/settings/config_read_results.hpp"

// Reading the settings file into the settings: the start-up entry with the legacy conversion and
// the migration of older layouts, and the reader of the current layout that every later read
// (the web command `config_reload`) goes through. A read sanitises every value, repairs what does
// not fit, applies a changed host name, time server or plug mode and saves the file again when it
// had to repair something or the values came from the settings page.
//
// A read runs under `settings_mutex()` from its first to its last step, on a copy of the
// settings that it publishes once, before the save; a save from another thread waits for it.

namespace damvex {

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
