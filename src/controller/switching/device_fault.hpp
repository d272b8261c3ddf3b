#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace damvex {

// Name and value lines of the device-fault row of the status page; main-thread state.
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
// Working minutes in a row that end a fault; also the fault minutes that confirm a restored fault.
inline constexpr int mindestzeit_messdaten_sauber_eingelesen = 2;
// Idle power in W of one metered dehumidifier: a stopped compressor still draws this much.
inline constexpr int entfeuchter_fehler_scheinleistung_va = 4;
// Remaining minutes of the plug threshold's lock after a failed plug reading; main-thread state.
extern int geraetestoerung_auswertung_sperrzeit;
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
// The name line of the fault row while a fault shows.
inline constexpr std::string_view geraetestoerung_name_fault_html = "<B>Ger&auml;test&ouml;rung (!)</B>";
// The value line of the fault row while no fault shows: "n/v   ( <tank icon> <fill> )" with the
// current `fuellstand_wassertank_prozent_html`.
std::string geraetestoerung_wert_normal_html();
// The value line of a minute that shows no fault: "nein   ( <tank icon> <fill> )".
std::string geraetestoerung_wert_nein_html();
// "<tank icon> <fill>", the tank part of every value line.
std::string wassertank_icon_und_fuellstand_html();
// The value line of a minute whose water content lies `anstieg` above the on-period's minimum.
std::string geraetestoerung_verdacht_anstieg_html(double anstieg);
// A confirmed fault pauses the moisture-entry detection for this many minutes.
inline constexpr int sperrzeit_feuchtigkeitseintrag_bei_stoerung = 20;
// A fault minute more; a count restored from a file may stand at the top of the range already.
void geraetestoerung_minute_zaehlen();
// No fault any more: its minutes, its streaks and its re-verification back to none.
void geraetestoerung_werte_zuruecksetzen();

// The occasions that end a device fault. Each ends it with its own steps, as each grew: see
// `geraetestoerung_beenden`.
enum class GeraetestoerungEnde {
  leistung_normal,     // the power meter saw working minutes in a row: the tank was emptied
  kurve_tank_geleert,  // the humidity curve confirmed the emptying (no power meter)
  taste_tank_geleert,  // the owner pressed the button's "tank emptied" while the fault LED was lit
  tank_geleert,        // a tank measurement found the tank emptied
};
// Ends the device fault for `grund`. The on-period's water-content curve then starts again at
// `wc` and minute `now` (not after a tank measurement, which passes neither).
void geraetestoerung_beenden(GeraetestoerungEnde grund, int now = 0, double wc = 0.0);

// A switch-on: an active fault is verified anew when a power meter can show it, and the humidity
// curve's flat-start test is due again. True when the re-verification started.
bool geraetestoerung_nach_einschalten();
// A switch-off ends the re-verification and the working streak.
void geraetestoerung_verifikation_beenden();
// The humidity curve found the tank full: the fault is active.
void geraetestoerung_feststellen();
// The humidity curve's flat-start test of this on-period was made.
void geraetestoerung_voller_behaelter_pruefung_erledigt();
// The fault row's name and value lines as while no fault shows.
void geraetestoerung_zeile_normal_anzeigen();
// The fault row as while a full tank is assumed.
void geraetestoerung_behaelter_voll_anzeigen();
// The fault row's value line shows `html`.
void geraetestoerung_wert_anzeigen(std::string html);

// The fault file and its previous copy in the web root, which keep a fault across a restart.
std::string dateiname_geraetestoerung();      // geraetestoerung.dat
std::string dateiname_geraetestoerung_bak();  // geraetestoerung.bak

// Deletes the fault file and its previous copy.
void deletefile_geraetestoerung();

// The fault file's four lines: fault minutes, the minute of the day of the on-period's
// water-content minimum, and the humidity-curve check's full reference and post-full peak.
struct GeraetestoerungDatei {
  int dauer = 0;
  int minimum_zeitpunkt = 0;
  std::optional<double> full_water_gm3;
  std::optional<double> post_full_peak_gm3;
  bool operator==(const GeraetestoerungDatei&) const = default;
};
// Reads a fault file's text: each line trimmed; an empty or missing line 1 or 2 is 0; line 1 a
// whole number of at least 0, line 2 a minute of the day; lines 3 and 4 finite decimals, empty or
// missing for none. Anything else throws `Error` naming `path` and the line, never the bytes.
GeraetestoerungDatei parse_geraetestoerung(std::string_view text, const std::string& path);
// The text `writefile_geraetestoerung` stores for the given state.
std::string geraetestoerung_text(const GeraetestoerungDatei& datei);

// Rewrites the fault file from the current state, the previous one becoming its copy. A failure
// is told once per kind until the file is written again (`report_write_failure`): the state in
// memory stands, and both copies stay as they were.
void writefile_geraetestoerung();

// The fault state kept across a restart: (fault minutes, minute of the water-content minimum),
// read from the fault file, else from its copy; (0, 0) and no fault when neither reads. A file
// that reads makes the fault active, sets the LED fault flag and restores the humidity-curve
// values; a damaged main file is deleted.
std::pair<int, int> readfile_geraetestoerung();
// At start-up: the fault minutes and the minute of the water-content minimum from the fault file.
void geraetestoerung_wiederherstellen();

// The device-fault and full-tank check of the minute pass, after the power step.
void device_fault_step();


}  // namespace damvex
