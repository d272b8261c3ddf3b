#pragma once

#include <array>
#include <atomic>
#include <string>
#include <string_view>

#include "foundation/text/guarded.hpp"

// The current-values status file `aktualwerte.dat`, from which the front end's main page shows
// the device's live state.

namespace damvex {

std::string dateiname_aktualwerte();      // aktualwerte.dat in the web root

// The number of lines of the status file; the front end reads it by line position.
inline constexpr int aktualwerte_zeilen = 39;

// The footer additions of line 26: the verbose-log link while the verbose log is written, and
// the remote-access note while Tailscale access is active.
inline constexpr std::string_view verbose_log_html =
    "</a><br><a href=\"\\damvex_logviewer.php?file=verbose.log\" target=\"_blank\" title=\"verbose Log\">"
    "<font color=\"#008000\"><b>verbose</b></font>";
inline constexpr std::string_view tailscale_remotezugriff_html =
    "<br></a><a href=\"\\damvex_support.php\" title=\"Supportformular\">"
    "<font color=\"#4f2d80\"><b>(Tailscale Remotezugriff aktiv)</b></font>";

// Line 38 reads "bluetooth_false" while it is set. Nothing sets it yet.
extern std::atomic<bool> ble_error;

// Fetches the outdoor values, updates the outdoor statistics and, while the gate
// `browser_online_erkannt` is open, rewrites the status file. With `led_tasten_override` false the
// WLAN LED is lit during the fetch; a button action that shows its own signal on the LED passes
// true. A failed replace is logged and keeps the previous file; so does a failed write of the
// temporary file (a full card), which is told once per kind of failure. Main thread.
void writefile_dat(bool led_tasten_override = false);

}  // namespace damvex
