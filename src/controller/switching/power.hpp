#pragma once

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

namespace damvex {

// Status-page texts of the power measurement; main-thread state. The minute's power starts empty,
// the other three with their texts before the first minute pass.
extern std::string messung_leistungsaufnahme_entfeuchter_watt_html;
extern std::string leistungsaufnahme_entfeuchter_gesamt_kwh_html;
extern std::string leistungsaufnahme_entfeuchter_durchschnitt_html;
extern std::string leistungsaufnahme_entfeuchter_prognose_jahr_kwh_html;

// A power calibration runs (it never survives a restart). While it is set the wait loop holds the
// relay on, `set_relais` refuses unforced switch-offs and the web-command dispatcher admits only a
// few commands; the stop sequence reads it from another thread.
extern std::atomic<bool> laufende_leistungskalibrierung;

// The calibration's time-out check, once per new second of the wait loop. Until the power
// measurement is built it does nothing.
void leistungskalibrierung_tick();
// The minute's power, energy figures and the tank tracker's minute. Until the power measurement is
// built it does nothing.
void power_minute_step();

// The calibration's web commands; save and abort are admitted while it runs. Until the power
// measurement is built they refuse with "Aktion noch nicht verfuegbar: <Aktion>".
bool action_power_calibration_start(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_power_calibration_save(const std::string& request_id, const nlohmann::ordered_json& payload);
bool action_power_calibration_abort(const std::string& request_id, const nlohmann::ordered_json& payload);

}  // namespace damvex
