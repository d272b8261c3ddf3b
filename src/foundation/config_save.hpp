#pragma once

#include <string_view>

namespace damvex {

// The only save of the settings: all 56 settings from the current record into the settings file,
// replaced atomically. `mailversand` "mail" asks for the change mail (any other text, by
// convention "nomail", suppresses it); `mail_erklaerung` is shown in that mail.
void write_json_config(std::string_view mailversand = "mail", std::string_view mail_erklaerung = "");

}  // namespace damvex
