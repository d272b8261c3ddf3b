#pragma once

#include <array>
#include <atomic>
#include <string>
#include <string_view>

#include "foundation/text/guarded.hpp"

// The current-values status file `aktualwerte.dat`, from which the front end's main page shows
// the device's live state, with the outdoor statistics that its writer keeps and the footer text
// of the page.

namespace damvex {

std::string dateiname_aktualwerte();      // aktualwerte.dat in the web root
std::string dateiname_aktualwerte_tmp();  // aktualwerte.tmp beside it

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

// Line 38 reads "bluetooth_false" while it is set. Nothing sets it yet.
extern std::atomic<bool> ble_error;

// The day's outdoor temperatures, main-thread state: at most 1600 values a day; the minute loop
// sets the count to 0 at every day change.
inline constexpr int temperatur_tabelle_aussen_groesse = 1600;
extern std::array<double, temperatur_tabelle_aussen_groesse> temperatur_tabelle_aussen;
extern int anzahl_messwerte_temperatur_aussen;
void aussentemperaturen_neuer_tag();
// The recommended gap between room temperature and dew point in °C, one decimal: the room
// temperature minus the day's mean outdoor temperature, halved. It starts as the default of
// `taupunktdifferenz_schwellwert`; the start-up sequence sets it to the setting once the
// settings are read.
extern double empfohlener_taupunktdifferenz_schwellwert;
// The start-up takes the setting over; the daily adjustment keeps the gap at least at the setting.
void empfohlene_taupunktdifferenz_aus_einstellung();
void empfohlene_taupunktdifferenz_mindestens_einstellung();

// Fetches the outdoor values, updates the outdoor statistics and, while the gate
// `browser_online_erkannt` is open, rewrites the status file. With `led_tasten_override` false the
// WLAN LED is lit during the fetch; a button action that shows its own signal on the LED passes
// true. A failed replace is logged and keeps the previous file; so does a failed write of the
// temporary file (a full card), which is told once per kind of failure. Main thread.
void writefile_dat(bool led_tasten_override = false);

}  // namespace damvex
