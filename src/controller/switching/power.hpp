#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace damvex {

// The minute pass waits at most this long for each plug group's power sample, one not older than
// the window.
inline constexpr double plug_power_wait_s = 45.0;
inline constexpr double plug_power_window_s = 300.0;

// Status-page texts of the power measurement; main-thread state. The minute's power starts empty,
// the other three with their texts before the first minute pass.
extern std::string messung_leistungsaufnahme_entfeuchter_watt_html;
// The minute's power shows "n/v" while a pause runs.
void leistungsanzeige_ohne_wert();
extern std::string leistungsaufnahme_entfeuchter_gesamt_kwh_html;
extern std::string leistungsaufnahme_entfeuchter_durchschnitt_html;
extern std::string leistungsaufnahme_entfeuchter_prognose_jahr_kwh_html;
// The derived figures behind them: average W, energy kWh and yearly forecast kWh.
extern double leistungsaufnahme_entfeuchter_durchschnitt_watt;
extern double leistungsaufnahme_entfeuchter_gesamt_kwh;
extern double leistungsaufnahme_entfeuchter_prognose_jahr_kwh;

// The current sensor's calibration: `eich_amplitude` converter counts were measured at
// `eich_last` W. Main-thread state.
extern int eich_last;
extern int eich_amplitude;
inline constexpr int eich_last_default = 173;
inline constexpr int eich_amplitude_default = 271;
// An amplitude below this is noise, not a load: no pair is taken from it and no file holding one
// is believed (a pair at amplitude 0 would make every later reading fail).
inline constexpr int eich_amplitude_minimum = 2;

// A power calibration runs (it never survives a restart). While it is set the wait loop holds the
// relay on, `set_relais` refuses unforced switch-offs and the web-command dispatcher admits only a
// few commands; the stop sequence reads it from another thread.
extern std::atomic<bool> laufende_leistungskalibrierung;
// Monotonic seconds when the running calibration began; 0.0 when none runs.
extern double leistungskalibrierung_start_monotonic;
inline constexpr double timeout_kalibrierung = 3600.0;
// The refusal of the calibration commands while setting 11 holds the plug mode.
inline constexpr std::string_view kalibrierung_steckdosenbetrieb_text =
    "Leistungskalibrierung im Steckdosenbetrieb nicht möglich: die Bluetooth-Steckdosen messen die Leistung";
inline constexpr std::uint8_t ADS1015_i2c_address = 0x48;

// The current sensor's power in whole watts, -1 when the converter cannot be read. During a
// calibration a reading with a real amplitude takes the pair (setting 11, amplitude) in memory;
// only the calibration's save stores it.
int aktuelle_scheinleistung_va();

// `leistungskalibrierung.dat` and its backup `leistungskalibrierung.bak` in the web root.
std::string dateiname_leistungskalibrierung();
std::string dateiname_leistungskalibrierung_bak();
// The pair of a calibration file's text: the second fields of the first two lines with at least
// two comma-separated fields, strict whole numbers, the power within the save's range of 50 to
// 2000 W and the amplitude at least `eich_amplitude_minimum`.
// Throws `Error` naming `path` otherwise.
std::pair<int, int> parse_leistungskalibrierung(std::string_view text, const std::string& path);
// Loads the pair from the file, else from its backup; the defaults stay when neither reads.
void readfile_leistungskalibrierung();
// Stores the pair in memory, the previous file becoming the backup; throws `Error` on failure.
void writefile_leistungskalibrierung();

// While a calibration runs the relay must stay on whatever the table says: drives the pin high and
// marks the relay on. A stop that has begun (possibly on another thread) switches the relay off
// for good, so the hold then leaves the pin alone, as `set_relais` refuses to switch on.
void calibration_hold();
// Ends a calibration: the relay follows the switching table again, fully switched on or off.
void leistungskalibrierung_beenden();
// The calibration's time-out check, once per new second of the wait loop.
void leistungskalibrierung_tick();

// The minute's power, energy figures and the tank tracker's minute, after the relay decision;
// during the dew-point alarm `taupunktalarm` the dew-point plugs count too.
void power_minute_step(bool taupunktalarm);
// The status-page texts of the energy (kWh), the average (W) and the forecast (kWh a year);
// thresholds on the unrounded values.
std::string energie_text(double kwh);
std::string durchschnitt_text(double watt);
std::string prognose_text(double kwh, std::int64_t messminuten);

// The calibration's web commands; save and abort are admitted while it runs. A refusal throws
// `Error` with its German message; none asks the wait loop to end.
bool action_power_calibration_start(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_power_calibration_save(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_power_calibration_abort(const std::string& request_id, const nlohmann::ordered_json& payload);

}  // namespace damvex
