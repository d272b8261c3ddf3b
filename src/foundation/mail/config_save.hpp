#pragma once

#include <string>
#include <string_view>

namespace damvex {

// The only save of the settings: all 56 settings of the current record into the settings file,
// in the current layout, replaced atomically; the previous file is kept as
// `damvex_config_json.bak`. A pending edit of the settings page (`damvex_config_json.tmp`) is
// deleted unread, since that name is the save's temporary file. `mailversand` "mail" asks for the
// change mail (any other text, by convention "nomail", suppresses it), which lists every entry
// whose value or position differs from the previous file, secrets masked; `mail_erklaerung`, a
// fixed HTML text of the caller, is shown in it as markup. Runs under `settings_mutex()`: a caller that changes a setting and saves holds it
// across both. Never throws; a failure is logged.
void write_json_config(std::string_view mailversand = "mail", std::string_view mail_erklaerung = "");

// The tank's fill level as an HTML fragment for the change mail; the tank lies above this layer
// and `bind_subsystems` registers its text. Without it the row reads "n/v".
void set_fill_level_html_source(std::string (*source)());

}  // namespace damvex
