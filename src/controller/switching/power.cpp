#include "controller/switching/power.hpp"

#include "controller/web_commands.hpp"

namespace damvex {

std::string messung_leistungsaufnahme_entfeuchter_watt_html;
std::string leistungsaufnahme_entfeuchter_gesamt_kwh_html = "0.0 kWh";
std::string leistungsaufnahme_entfeuchter_durchschnitt_html = "&#8960; 0.0 W";
std::string leistungsaufnahme_entfeuchter_prognose_jahr_kwh_html = "0.0 kWh/a&nbsp;&nbsp;<small>(Prognose)</small>";

std::atomic<bool> laufende_leistungskalibrierung{false};

// Least forms until the power measurement is built.
void leistungskalibrierung_tick() {}
void power_minute_step() {}
bool action_power_calibration_start(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("power_calibration_start");
}
bool action_power_calibration_save(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("power_calibration_save");
}
bool action_power_calibration_abort(const std::string&, const nlohmann::ordered_json&) {
  action_not_available("power_calibration_abort");
}

}  // namespace damvex
