#pragma once

#include <string>
#include <string_view>

#include "foundation/text/guarded.hpp"

// The footer text of the web page, which the status file shows in its line 26 and which the
// sensor thread, the settings readers, the update thread, the reboot command and the button
// extend.

namespace damvex {

// The footer text of the web page: the program version and the maker's footer text.
std::string copyright_default_html();
// The footer text as it stands: the default, then what the settings readers, the sensor thread,
// the update thread and the reboot command appended or set. Several threads change it.
Guarded<std::string>& copyright_html();
void append_copyright_html(std::string_view addition);
// What the footer shows behind the default text once the device is about to restart or power
// off (the button's power-off, the reboot command).
inline constexpr std::string_view warte_auf_geraeteneustart_html =
    " <font color=\"#FF0000\"><b>(Warte auf Ger&auml;teneustart)</b></font>";

}  // namespace damvex
