#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

namespace damvex {

// Name and value lines of the device-fault row of the status page; main-thread state. Until the
// fault detection is built they keep their start values.
extern std::string geraetestoerung_name_html;
extern std::string geraetestoerung_wert_html;

// The fault state, main-thread state: a device fault (in practice a full tank) is active, and its
// fault minutes.
extern bool geraetestoerung_status;
extern int geraetestoerung_dauer;

// The re-verification of an active fault after a switch-on: it runs, its fault streak, it
// confirmed the fault, and the working minutes in a row during a fault. A switch-off ends it, and
// the stop sequence may switch off from another thread.
extern std::atomic<bool> geraetestoerung_verifikation_aktiv;
extern std::atomic<int> geraetestoerung_verifikation_fault_streak;
extern std::atomic<bool> geraetestoerung_verifikation_bestaetigt;
extern std::atomic<int> geraetestoerung_clear_streak;
// Start-up minutes of a re-verification in which nothing is judged.
inline constexpr int geraetestoerung_verifikation_anlaufzeit = 3;
// The humidity-curve check's flat-start test of this on-period was made; cleared at every
// switch-on. Main-thread state.
extern bool geraetestoerung_voller_behaelter_geprueft;

// The name line and the tank icon of the fault row while no fault shows.
inline constexpr std::string_view geraetestoerung_name_normal_html = "Ger&auml;test&ouml;rung";
inline constexpr std::string_view wassertank_icon_html =
    "<img src=\"./images/wassertank.png\" height=\"12\" width=\"12\" alt=\"F&uuml;llstand Wassertank\" "
    "title=\"F&uuml;llstand Wassertank\">";
// The value line of the fault row while no fault shows: "n/v   ( <tank icon> <fill> )" with the
// current `fuellstand_wassertank_prozent_html`.
std::string geraetestoerung_wert_normal_html();

// The fault file and its previous copy in the web root, which keep a fault across a restart.
std::string dateiname_geraetestoerung();      // geraetestoerung.dat
std::string dateiname_geraetestoerung_bak();  // geraetestoerung.bak

// Deletes the fault file and its previous copy.
void deletefile_geraetestoerung();

// The fault state kept across a restart: (fault minutes, minute of the water-content minimum).
// Until the fault detection is built it answers (0, 0): no fault to restore.
std::pair<int, int> readfile_geraetestoerung();

// The device-fault and full-tank check of the minute pass. Until the fault detection is built it
// does nothing.
void device_fault_step();

}  // namespace damvex
