#pragma once

#include <atomic>
#include <string_view>

namespace damvex {

// A program update is staged and waits for the restart, or the program file was replaced since
// start; set by the update thread only, never cleared while the program runs.
extern std::atomic<bool> programm_update_flag;
// Restart requests: the settings changed the host name, or switched into or out of the plug mode
// (6000 W); `programm_update_flag` is the update thread's. Never cleared while the program runs; the update thread stops looking for updates once
// one is set, and the start-up reboots at its end for a changed host name.
extern std::atomic<bool> hostname_update_flag;
extern std::atomic<bool> device_update_flag;

// The requests, each set once and kept until the restart.
void neustart_nach_programmupdate_anfordern();
void neustart_nach_hostnamenaenderung_anfordern();
void neustart_nach_geraetemoduswechsel_anfordern();

// The link in the web page's footer that asks for the restart a changed setting needs.
inline constexpr std::string_view config_reboot_link_html =
    "</a><a href=\"damvex_action.php?action=system_reboot\">"
    " <font color=\"#FF0000\"><b>(Neustart f&uuml;r Aktualisierung)</b></font>";

// A restart is requested already (host name, program update or plug mode).
bool restart_request_pending();

}  // namespace damvex
