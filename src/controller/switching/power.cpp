#include "controller/switching/power.hpp"

namespace damvex {

std::string messung_leistungsaufnahme_entfeuchter_watt_html;
std::string leistungsaufnahme_entfeuchter_gesamt_kwh_html = "0.0 kWh";
std::string leistungsaufnahme_entfeuchter_durchschnitt_html = "&#8960; 0.0 W";
std::string leistungsaufnahme_entfeuchter_prognose_jahr_kwh_html = "0.0 kWh/a&nbsp;&nbsp;<small>(Prognose)</small>";

std::atomic<bool> laufende_leistungskalibrierung{false};

// Least forms until the power measurement is built.
void leistungskalibrierung_tick() {}
void power_minute_step() {}

}  // namespace damvex
